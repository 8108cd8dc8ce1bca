// Display labels shared by the views; key order is display order.
import type { ExportFormat } from "../writers/types";

export const exportFormatLabels = {
  srt: "SRT 字幕",
  xlsx: "多列 Excel",
  docx: "Word",
  md: "Markdown",
  csv: "CSV",
  txt: "纯文本",
  zip: "全部格式 ZIP",
} as const satisfies Record<ExportFormat, string>;

export const platformLabels: Record<string, string> = {
  douyin: "抖音",
  xiaohongshu: "小红书",
  local: "本地",
  bilibili: "哔哩哔哩",
  wechat_channels: "视频号",
};

export const contentTypeLabels: Record<string, string> = {
  video: "视频",
  audio: "音频",
  image_note: "图文",
};

/**
 * The label of a key, or the fallback (the key itself unless given) when the
 * table has none of its own: identifiers come from outside, so a key such as
 * "constructor" must not find something inherited.
 */
export function labelOf(table: Readonly<Record<string, string>>, key: string | null | undefined, fallback?: string): string {
  const id = key ?? "";
  if (Object.prototype.hasOwnProperty.call(table, id)) return table[id];
  return fallback ?? id;
}

/** The core's words when no media candidate of a work can be fetched. */
export const expiredOriginalMessage = "原片链接已过期或不可直连，请打开原作品页用扩展补采原片";

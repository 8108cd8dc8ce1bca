// Display labels shared by the views; key order is display order.

export const exportFormatLabels = {
  srt: "SRT 字幕",
  xlsx: "多列 Excel",
  docx: "Word",
  md: "Markdown",
  csv: "CSV",
  txt: "纯文本",
  zip: "全部格式 ZIP",
} as const;

export type ExportFormat = keyof typeof exportFormatLabels;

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

/** The core's words when no media candidate of a work can be fetched. */
export const expiredOriginalMessage = "原片链接已过期或不可直连，请打开原作品页用扩展补采原片";

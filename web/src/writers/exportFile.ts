// Turns one transcript document into the file of a chosen format, and a set
// of documents into one summary table.
import { buildCsv } from "./csv";
import { exportStem } from "./fileStem";
import { buildDocx, buildXlsx } from "./ooxml";
import { writeStoredZip } from "./zip";
import type {
  ExportDocument,
  ExportFile,
  ExportFormat,
  ExportMetaValue,
  TableCell,
  TranscriptSegment,
} from "./types";

export const exportMetaColumns: readonly { key: string; header: string }[] = [
  { key: "platform", header: "平台" },
  { key: "author", header: "作者" },
  { key: "url", header: "原链接" },
  { key: "publishedAt", header: "发布时间" },
  { key: "likes", header: "点赞" },
  { key: "comments", header: "评论" },
  { key: "collects", header: "收藏" },
  { key: "shares", header: "转发" },
  { key: "likeToFansRatio", header: "赞粉比" },
  { key: "collectToLikeRatio", header: "藏赞比" },
];

const EXPORT_FORMATS: readonly ExportFormat[] = ["txt", "md", "srt", "docx", "csv", "xlsx", "zip"];
const ZIP_MEMBER_FORMATS: readonly ExportFormat[] = ["txt", "docx", "xlsx", "csv", "srt", "md"];

const DOCUMENT_HEADER = ["作品", "序号", "开始时间", "结束时间", "说话人", "正文", "画面文字"];

function isTimeMs(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

/** hh:mm:ss plus the separator and milliseconds; hours have at least two digits and never wrap. */
export function formatTimecode(ms: number, separator = ","): string {
  if (!isTimeMs(ms)) throw new Error("无效毫秒时间码");
  const two = (n: number) => String(n).padStart(2, "0");
  const hours = Math.floor(ms / 3600000);
  const minutes = Math.floor(ms / 60000) % 60;
  const seconds = Math.floor(ms / 1000) % 60;
  return `${two(hours)}:${two(minutes)}:${two(seconds)}${separator}${String(ms % 1000).padStart(3, "0")}`;
}

function isBlank(text: string): boolean {
  return text.trim() === "";
}

function text(value: unknown): string {
  return value == null ? "" : String(value);
}

function cell(value: unknown): TableCell {
  return typeof value === "number" ? value : text(value);
}

function metaCells(doc: ExportDocument): TableCell[] {
  const meta = doc.meta ?? {};
  return exportMetaColumns.map(({ key }) => {
    const value: ExportMetaValue = Object.prototype.hasOwnProperty.call(meta, key) ? meta[key] : undefined;
    return cell(value);
  });
}

/** A CSV when the format is "csv", else an XLSX, named after the stem source. */
export function writeTableFile(
  format: string,
  stemSource: string,
  header: readonly TableCell[],
  rows: readonly (readonly TableCell[])[],
): ExportFile {
  const all = [header, ...rows];
  const bytes = format === "csv" ? buildCsv(all) : buildXlsx(all);
  return { name: exportStem(stemSource, format) + "." + format, bytes };
}

interface Prepared {
  title: string;
  sorted: TranscriptSegment[];
  body: string;
  cues: TranscriptSegment[];
  timed: boolean;
}

function prepare(doc: ExportDocument): Prepared {
  const segments = doc.segments ?? [];
  for (const s of segments) {
    if (!isTimeMs(s.startMs) || !isTimeMs(s.endMs) || s.endMs < s.startMs) {
      throw new Error("字幕起止时间无效");
    }
  }
  const sorted = [...segments].sort((a, b) => a.startMs - b.startMs || (a.seq ?? 0) - (b.seq ?? 0));
  const body = typeof doc.fullText === "string" ? doc.fullText : sorted.map((s) => text(s.text)).join("\n");
  const cues = sorted.filter((s) => !isBlank(text(s.text)));
  const timed = (cues.length > 0 || isBlank(body)) && cues.every((s) => s.endMs > s.startMs);
  return { title: text(doc.title), sorted, body, cues, timed };
}

function srtText(p: Prepared): string {
  if (!p.timed) throw new Error("此文稿没有可用时间码，无法导出 SRT");
  if (p.cues.length === 0) return "";
  const cues = p.cues.map((s, i) =>
    [
      String(i + 1),
      formatTimecode(s.startMs, ",") + " --> " + formatTimecode(s.endMs, ","),
      text(s.text).trim().replace(/[\r\n]+/g, "\r\n"),
    ].join("\r\n"),
  );
  return cues.join("\r\n\r\n") + "\r\n";
}

function documentRows(doc: ExportDocument, p: Prepared): TableCell[][] {
  const rows: TableCell[][] = [];
  p.sorted.forEach((s, i) => {
    const hasSpan = s.endMs > s.startMs;
    rows.push([
      p.title,
      i + 1,
      hasSpan ? formatTimecode(s.startMs, ".") : "",
      hasSpan ? formatTimecode(s.endMs, ".") : "",
      text(s.speaker),
      text(s.text),
      "",
    ]);
  });
  if (p.sorted.length === 0 && p.body !== "") rows.push([p.title, 1, "", "", "", p.body, ""]);
  for (const block of doc.ocr ?? []) {
    rows.push([
      p.title,
      cell(block.frameIndex),
      block.timestampMs == null ? "" : formatTimecode(block.timestampMs, "."),
      "",
      "",
      "",
      text(block.text),
    ]);
  }
  if (rows.length === 0) rows.push([p.title, "", "", "", "", "", ""]);
  const meta = metaCells(doc);
  return rows.map((row) => [...row, ...meta]);
}

function isExportFormat(format: string): format is ExportFormat {
  return (EXPORT_FORMATS as readonly string[]).includes(format);
}

export function writeExportFile(format: string, doc: ExportDocument): ExportFile {
  const p = prepare(doc);
  if (!isExportFormat(format)) throw new Error("未知导出格式");
  const name = exportStem(p.title, format) + "." + format;
  const encoder = new TextEncoder();
  switch (format) {
    case "txt":
      return { name, bytes: encoder.encode(p.body) };
    case "md":
      return { name, bytes: encoder.encode("# " + p.title + "\n\n" + p.body) };
    case "srt":
      return { name, bytes: encoder.encode(srtText(p)) };
    case "docx":
      return { name, bytes: buildDocx(p.title, p.body) };
    case "csv":
    case "xlsx": {
      const header = [...DOCUMENT_HEADER, ...exportMetaColumns.map((c) => c.header)];
      return writeTableFile(format, p.title, header, documentRows(doc, p));
    }
    case "zip": {
      const members = ZIP_MEMBER_FORMATS.filter((f) => f !== "srt" || p.timed).map((f) =>
        writeExportFile(f, doc),
      );
      return { name, bytes: writeStoredZip(members) };
    }
  }
}

/** One table of many documents: title, metadata, body text and on-screen text per row. */
export function writeSummaryTable(format: string, docs: readonly ExportDocument[]): ExportFile {
  // Only the two table formats exist; any other key would give a workbook
  // under a foreign extension.
  if (format !== "csv" && format !== "xlsx") throw new Error("未知导出格式");
  const header = ["作品", ...exportMetaColumns.map((c) => c.header), "正文", "画面文字"];
  const rows = docs.map((doc): TableCell[] => {
    const body =
      typeof doc.fullText === "string" ? doc.fullText : (doc.segments ?? []).map((s) => text(s.text)).join("\n");
    const screen = (doc.ocr ?? []).map((b) => text(b.text)).join("\n");
    return [text(doc.title), ...metaCells(doc), body, screen];
  });
  return writeTableFile(format, "批量汇总", header, rows);
}

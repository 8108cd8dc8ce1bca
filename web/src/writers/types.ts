// Shapes the document writers read. TranscriptSegment and OcrBlock mirror the
// core's documents; they live here until the shared library types exist.

export interface TranscriptSegment {
  seq: number;
  startMs: number;
  endMs: number;
  speaker?: string | null;
  text: string;
}

export interface OcrBlock {
  frameIndex: number;
  timestampMs: number | null;
  imagePath?: string;
  text: string;
}

/** One metadata value of an exported document: numbers stay numbers. */
export type ExportMetaValue = string | number | null | undefined;

/** One asset's transcript as the writers take it. */
export interface ExportDocument {
  title: string;
  fullText?: string | null;
  segments: TranscriptSegment[];
  ocr?: OcrBlock[] | null;
  meta: Record<string, ExportMetaValue>;
}

export interface ExportFile {
  name: string;
  bytes: Uint8Array;
}

export interface ZipEntry {
  name: string;
  bytes: Uint8Array;
}

/** A table cell: a number, or a text. */
export type TableCell = string | number;

export type ExportFormat = "txt" | "md" | "srt" | "docx" | "csv" | "xlsx" | "zip";

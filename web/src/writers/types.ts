// Shapes the document writers read and write. The transcript documents they
// take are the core's, shared with the rest of the interface.
import type { OcrBlock, TranscriptSegment } from "../core/types";

export type { OcrBlock, TranscriptSegment };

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

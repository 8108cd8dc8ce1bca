export type {
  ExportDocument,
  ExportFile,
  ExportFormat,
  ExportMetaValue,
  OcrBlock,
  TableCell,
  TranscriptSegment,
  ZipEntry,
} from "./types";
export { cutCodePoints, exportStem, isDeviceName, safeFileStem } from "./fileStem";
export { crc32, writeStoredZip } from "./zip";
export { buildDocx, buildOoxmlPackage, buildXlsx, columnName, numberText, xmlText } from "./ooxml";
export type { OoxmlContentType, OoxmlPart } from "./ooxml";
export { buildCsv, csvCell } from "./csv";
export { exportMetaColumns, formatTimecode, writeExportFile, writeSummaryTable, writeTableFile } from "./exportFile";

// Word and Excel files as minimal Office Open XML packages, written compactly
// so the same content always gives the same bytes.
import { writeStoredZip } from "./zip";
import type { TableCell } from "./types";

const XML_DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';
const NS_CONTENT_TYPES = "http://schemas.openxmlformats.org/package/2006/content-types";
const NS_PACKAGE_RELATIONSHIPS = "http://schemas.openxmlformats.org/package/2006/relationships";
const NS_RELATIONSHIPS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const NS_WORDPROCESSING = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
const NS_SPREADSHEET = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const OFFICE_TYPE_PREFIX = "application/vnd.openxmlformats-officedocument.";

export const EXCEL_MAX_ROWS = 1048576;
export const EXCEL_MAX_COLUMNS = 16384;
export const EXCEL_MAX_CELL_UNITS = 32767;

// Characters XML 1.0 cannot carry: other control characters, unpaired
// surrogates, U+FFFE and U+FFFF.
const NOT_XML_CHAR = /[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\u{10000}-\u{10ffff}]/gu;

/** A text made safe for XML content and attribute values. */
export function xmlText(text: string): string {
  return text
    .replace(NOT_XML_CHAR, "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;");
}

/**
 * The shortest decimal text that reads back as the same double; integers
 * have no decimal point. Null for a value that is no finite number, which
 * callers write as an empty cell.
 */
export function numberText(value: number): string | null {
  return Number.isFinite(value) ? String(value) : null;
}

/** Bijective base-26 column letters: 0 is A, 25 Z, 26 AA, 702 AAA. */
export function columnName(index: number): string {
  let letters = "";
  let n = index + 1;
  while (n > 0) {
    const rem = (n - 1) % 26;
    letters = String.fromCharCode(65 + rem) + letters;
    n = Math.floor((n - 1) / 26);
  }
  return letters;
}

export interface OoxmlPart {
  name: string;
  xml: string;
}

export interface OoxmlContentType {
  partName: string;
  typeSuffix: string;
}

function relationshipsXml(target: string, type: string): string {
  return (
    XML_DECLARATION +
    `<Relationships xmlns="${NS_PACKAGE_RELATIONSHIPS}">` +
    `<Relationship Id="rId1" Type="${NS_RELATIONSHIPS}/${xmlText(type)}" Target="${xmlText(target)}"/>` +
    "</Relationships>"
  );
}

export function buildOoxmlPackage(
  mainPartName: string,
  parts: readonly OoxmlPart[],
  contentTypes: readonly OoxmlContentType[],
): Uint8Array {
  const overrides = contentTypes
    .map(
      (c) =>
        `<Override PartName="/${xmlText(c.partName)}" ContentType="${OFFICE_TYPE_PREFIX}${xmlText(c.typeSuffix)}"/>`,
    )
    .join("");
  const types =
    XML_DECLARATION +
    `<Types xmlns="${NS_CONTENT_TYPES}">` +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    overrides +
    "</Types>";
  const encoder = new TextEncoder();
  return writeStoredZip([
    { name: "[Content_Types].xml", bytes: encoder.encode(types) },
    { name: "_rels/.rels", bytes: encoder.encode(relationshipsXml(mainPartName, "officeDocument")) },
    ...parts.map((p) => ({ name: p.name, bytes: encoder.encode(p.xml) })),
  ]);
}

function docxParagraph(line: string, isTitle: boolean): string {
  const props = isTitle ? '<w:rPr><w:b/><w:sz w:val="32"/></w:rPr>' : "";
  return `<w:p><w:r>${props}<w:t xml:space="preserve">${xmlText(line)}</w:t></w:r></w:p>`;
}

/** A Word document: the title as a bold 16-point paragraph, then one paragraph per body line. */
export function buildDocx(title: string, body: string): Uint8Array {
  const paragraphs = [docxParagraph(title, true)];
  for (const line of body.split(/\r\n|\r|\n/)) paragraphs.push(docxParagraph(line, false));
  const xml =
    XML_DECLARATION +
    `<w:document xmlns:w="${NS_WORDPROCESSING}"><w:body>` +
    paragraphs.join("") +
    "</w:body></w:document>";
  const main = "word/document.xml";
  return buildOoxmlPackage(main, [{ name: main, xml }], [
    { partName: main, typeSuffix: "wordprocessingml.document.main+xml" },
  ]);
}

function xlsxCell(cell: TableCell, ref: string): string {
  if (typeof cell === "number") {
    const text = numberText(cell);
    if (text !== null) return `<c r="${ref}"><v>${text}</v></c>`;
    cell = "";
  }
  if (cell.length > EXCEL_MAX_CELL_UNITS) throw new Error("超过 Excel 单元格字符上限");
  return `<c r="${ref}" t="inlineStr"><is><t xml:space="preserve">${xmlText(cell)}</t></is></c>`;
}

/** A one-sheet workbook named 文稿 holding the rows as inline cells, the first row being the header. */
export function buildXlsx(rows: readonly (readonly TableCell[])[]): Uint8Array {
  if (rows.length > EXCEL_MAX_ROWS) throw new Error("超过 Excel 行数上限");
  const sheetRows: string[] = [];
  rows.forEach((row, i) => {
    if (row.length > EXCEL_MAX_COLUMNS) throw new Error("超过 Excel 列数上限");
    const r = i + 1;
    const cells = row.map((cell, j) => xlsxCell(cell, columnName(j) + r)).join("");
    sheetRows.push(`<row r="${r}">${cells}</row>`);
  });
  const workbook =
    XML_DECLARATION +
    `<workbook xmlns="${NS_SPREADSHEET}" xmlns:r="${NS_RELATIONSHIPS}">` +
    '<sheets><sheet name="文稿" sheetId="1" r:id="rId1"/></sheets>' +
    "</workbook>";
  const sheet =
    XML_DECLARATION +
    `<worksheet xmlns="${NS_SPREADSHEET}"><sheetData>` +
    sheetRows.join("") +
    "</sheetData></worksheet>";
  return buildOoxmlPackage(
    "xl/workbook.xml",
    [
      { name: "xl/workbook.xml", xml: workbook },
      { name: "xl/_rels/workbook.xml.rels", xml: relationshipsXml("worksheets/sheet1.xml", "worksheet") },
      { name: "xl/worksheets/sheet1.xml", xml: sheet },
    ],
    [
      { partName: "xl/workbook.xml", typeSuffix: "spreadsheetml.sheet.main+xml" },
      { partName: "xl/worksheets/sheet1.xml", typeSuffix: "spreadsheetml.worksheet+xml" },
    ],
  );
}

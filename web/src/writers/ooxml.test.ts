import ExcelJS from "exceljs";
import JSZip from "jszip";
import mammoth from "mammoth";
import { buildDocx, buildXlsx, columnName, xmlText } from "./ooxml";
import { hasPython, hasUnzip, readWithPython, testWithUnzip } from "./testing/readers";
import type { TableCell } from "./types";

// Some cases run independent readers as child processes; a loaded machine may be slow to start them.
vi.setConfig({ testTimeout: 60_000 });

async function parts(bytes: Uint8Array): Promise<Record<string, string>> {
  const zip = await JSZip.loadAsync(bytes, { checkCRC32: true });
  const out: Record<string, string> = {};
  for (const name of Object.keys(zip.files)) out[name] = await zip.file(name)!.async("string");
  return out;
}

async function readSheet(bytes: Uint8Array) {
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(Buffer.from(bytes) as unknown as ArrayBuffer);
  expect(wb.worksheets).toHaveLength(1);
  return wb.worksheets[0];
}

describe("xmlText", () => {
  test.each([
    ["a & b < c > d \"e\" 'f'", "a &amp; b &lt; c &gt; d &quot;e&quot; 'f'"],
    ["tab\tlf\ncr\r", "tab\tlf\ncr\r"],
    ["bell\u0001\u0008\u000b\u001f", "bell"],
    ["lone \ud800 and \udc00", "lone  and "],
    ["pair 😀", "pair 😀"],
    ["\ufffe\uffff\ufffd", "\ufffd"],
    ["\ue000\ud7ff", "\ue000\ud7ff"],
  ])("%j", (input, expected) => {
    expect(xmlText(input)).toBe(expected);
  });
});

describe("columnName", () => {
  test.each([
    [0, "A"],
    [25, "Z"],
    [26, "AA"],
    [51, "AZ"],
    [52, "BA"],
    [701, "ZZ"],
    [702, "AAA"],
    [16383, "XFD"],
  ])("%i is %s", (index, letters) => {
    expect(columnName(index)).toBe(letters);
  });
});

const DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>';

describe("buildDocx", () => {
  test("the package holds exactly the three parts, written compactly", async () => {
    const p = await parts(buildDocx("T", "b"));
    expect(Object.keys(p)).toEqual(["[Content_Types].xml", "_rels/.rels", "word/document.xml"]);
    expect(p["[Content_Types].xml"]).toBe(
      DECL +
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
        '<Default Extension="xml" ContentType="application/xml"/>' +
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>' +
        "</Types>",
    );
    expect(p["_rels/.rels"]).toBe(
      DECL +
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>' +
        "</Relationships>",
    );
    expect(p["word/document.xml"]).toBe(
      DECL +
        '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' +
        '<w:p><w:r><w:rPr><w:b/><w:sz w:val="32"/></w:rPr><w:t xml:space="preserve">T</w:t></w:r></w:p>' +
        '<w:p><w:r><w:t xml:space="preserve">b</w:t></w:r></w:p>' +
        "</w:body></w:document>",
    );
  });

  test("mammoth reads the title and one paragraph per body line", async () => {
    const bytes = buildDocx("A & <B>\u0001\ud800", "a\r\nb\n\nc");
    const { value } = await mammoth.extractRawText({ buffer: Buffer.from(bytes) });
    expect(value.split("\n\n").slice(0, -1)).toEqual(["A & <B>", "a", "b", "", "c"]);
  });

  test("an empty body still gives one empty paragraph; CR alone also breaks lines", async () => {
    const count = async (body: string) => ((await parts(buildDocx("t", body)))["word/document.xml"].match(/<w:p>/g) ?? []).length;
    expect(await count("")).toBe(2);
    expect(await count("x\ry")).toBe(3);
  });

  test.skipIf(!hasPython || !hasUnzip)("the package passes python zipfile and unzip -t", () => {
    const bytes = buildDocx("标题", "正文");
    expect(readWithPython(bytes).firstBad).toBeNull();
    expect(testWithUnzip(bytes).ok).toBe(true);
  });
});

describe("buildXlsx", () => {
  const rows: TableCell[][] = [
    ["作品", "序号", "备注"],
    ["A & <B>\u0001", 1, ""],
    ["=SUM(1)", -5, "😀"],
    ["x", 0.1 + 0.2, 1e21],
    ["nan", Number.NaN, Number.POSITIVE_INFINITY],
  ];

  test("the workbook has the five parts in order and one sheet named 文稿", async () => {
    const p = await parts(buildXlsx(rows));
    expect(Object.keys(p)).toEqual([
      "[Content_Types].xml",
      "_rels/.rels",
      "xl/workbook.xml",
      "xl/_rels/workbook.xml.rels",
      "xl/worksheets/sheet1.xml",
    ]);
    expect(p["xl/workbook.xml"]).toBe(
      DECL +
        '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">' +
        '<sheets><sheet name="文稿" sheetId="1" r:id="rId1"/></sheets></workbook>',
    );
    expect(p["xl/_rels/workbook.xml.rels"]).toContain(
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>',
    );
    const sheet = p["xl/worksheets/sheet1.xml"];
    expect(sheet).toContain('<row r="2"><c r="A2" t="inlineStr"><is><t xml:space="preserve">A &amp; &lt;B&gt;</t></is></c><c r="B2"><v>1</v></c><c r="C2" t="inlineStr"><is><t xml:space="preserve"></t></is></c></row>');
    expect(sheet).toContain('<c r="B4"><v>0.30000000000000004</v></c>');
    expect(sheet).not.toMatch(/NaN|Infinity/);
  });

  test("exceljs reads the cells back", async () => {
    const ws = await readSheet(buildXlsx(rows));
    expect(ws.name).toBe("文稿");
    expect(ws.getCell("A1").value).toBe("作品");
    expect(ws.getCell("A2").value).toBe("A & <B>");
    expect(ws.getCell("B2").value).toBe(1);
    expect(ws.getCell("A3").value).toBe("=SUM(1)"); // a text, never a formula
    expect(ws.getCell("B3").value).toBe(-5);
    expect(ws.getCell("C3").value).toBe("😀");
    expect(ws.getCell("B4").value).toBe(0.1 + 0.2);
    expect(ws.getCell("C4").value).toBe(1e21);
    expect([ws.getCell("B5").value ?? "", ws.getCell("C5").value ?? ""]).toEqual(["", ""]);
  });

  test("columns beyond Z are lettered AA onwards", async () => {
    const ws = await readSheet(buildXlsx([Array.from({ length: 28 }, (_, i) => i)]));
    expect(ws.getCell("AB1").value).toBe(27);
  });

  test.each([
    ["rows", () => Array.from({ length: 1048577 }, () => []), "超过 Excel 行数上限"],
    ["columns", () => [new Array(16385).fill(1)], "超过 Excel 列数上限"],
    ["cell length", () => [["x".repeat(32768)]], "超过 Excel 单元格字符上限"],
  ])("too many %s", (_what, make, message) => {
    expect(() => buildXlsx(make() as TableCell[][])).toThrow(message);
  });

  test("the limits themselves pass", () => {
    expect(() => buildXlsx([["x".repeat(32767)], new Array(16384).fill(0)])).not.toThrow();
  });

  test("two runs give identical bytes", () => {
    expect(buildXlsx(rows)).toEqual(buildXlsx(rows.map((r) => [...r])));
  });
});

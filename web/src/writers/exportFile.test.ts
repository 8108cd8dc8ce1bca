import ExcelJS from "exceljs";
import JSZip from "jszip";
import mammoth from "mammoth";
import { formatTimecode, writeExportFile, writeSummaryTable, writeTableFile } from "./exportFile";
import { csvCell } from "./csv";
import { hasPython, hasUnzip, readCsvWithPython, readWithPython, testWithUnzip } from "./testing/readers";
import type { ExportDocument, TranscriptSegment } from "./types";

// Some cases run independent readers as child processes; a loaded machine may be slow to start them.
vi.setConfig({ testTimeout: 60_000 });

const dec = new TextDecoder("utf-8", { ignoreBOM: true });
const text = (bytes: Uint8Array) => dec.decode(bytes);
const seg = (seq: number, startMs: number, endMs: number, t: string, speaker: string | null = null): TranscriptSegment => ({
  seq,
  startMs,
  endMs,
  speaker,
  text: t,
});

const meta = {
  platform: "抖音",
  author: "博主",
  url: "https://www.douyin.com/video/1",
  publishedAt: "2025-01-02",
  likes: 120,
  comments: 3,
  collects: null,
  shares: 0,
  likeToFansRatio: 0.25,
  collectToLikeRatio: Number.NaN,
};

const timedDoc: ExportDocument = {
  title: "标题 & 测试",
  segments: [seg(2, 2000, 3500, "第二句\n\n换行", "B"), seg(1, 0, 1500, "  第一句  ", "A"), seg(3, 4000, 5000, "   ")],
  ocr: [{ frameIndex: 4, timestampMs: 3723004, imagePath: "", text: "画面" }, { frameIndex: 0, timestampMs: null, imagePath: "", text: "图" }],
  meta,
};

async function sheetRows(bytes: Uint8Array): Promise<unknown[][]> {
  const wb = new ExcelJS.Workbook();
  await wb.xlsx.load(Buffer.from(bytes) as unknown as ArrayBuffer);
  // Every row is as wide as the header; the reader reports empty cells as null.
  const ws = wb.worksheets[0];
  const width = ws.getRow(1).cellCount;
  const rows: unknown[][] = [];
  for (let r = 1; r <= ws.rowCount; r++) {
    rows.push(Array.from({ length: width }, (_, c) => ws.getRow(r).getCell(c + 1).value ?? ""));
  }
  return rows;
}

function csvRows(bytes: Uint8Array): string[] {
  expect(Array.from(bytes.slice(0, 3))).toEqual([0xef, 0xbb, 0xbf]);
  return text(bytes.slice(3)).split("\r\n");
}

describe("formatTimecode", () => {
  test.each([
    [0, ",", "00:00:00,000"],
    [3723004, ",", "01:02:03,004"],
    [3723004, ".", "01:02:03.004"],
    [360000000, ",", "100:00:00,000"],
    [59999, ".", "00:00:59.999"],
  ])("%i with %j", (ms, sep, expected) => {
    expect(formatTimecode(ms, sep)).toBe(expected);
  });

  test.each([-1, 1.5, Number.NaN, Number.POSITIVE_INFINITY, 2 ** 53])("%d is refused", (ms) => {
    expect(() => formatTimecode(ms)).toThrow("无效毫秒时间码");
  });
});

describe("csvCell", () => {
  test.each([
    [-5, "-5"],
    [0.25, "0.25"],
    [Number.NaN, '""'],
    [Number.NEGATIVE_INFINITY, '""'],
    ["", '""'],
    ['say "hi"', '"say ""hi"""'],
    ["=1+1", "\"'=1+1\""],
    ["   -2", "\"'   -2\""],
    ["\ufeff@x", "\"'\ufeff@x\""],
    ["\tx", "\"'\tx\""],
    ["\rx", "\"'\rx\""],
    ["a=b", '"a=b"'],
  ])("%j", (cell, expected) => {
    expect(csvCell(cell)).toBe(expected);
  });
});

describe("writeExportFile plain formats", () => {
  test("txt, md and srt of a timed document", () => {
    expect(writeExportFile("txt", timedDoc)).toEqual({
      name: "标题 & 测试.txt",
      bytes: new TextEncoder().encode("  第一句  \n第二句\n\n换行\n   "),
    });
    expect(text(writeExportFile("md", { ...timedDoc, fullText: "正文" }).bytes)).toBe("# 标题 & 测试\n\n正文");
    expect(text(writeExportFile("srt", timedDoc).bytes)).toBe(
      "1\r\n00:00:00,000 --> 00:00:01,500\r\n第一句\r\n\r\n2\r\n00:00:02,000 --> 00:00:03,500\r\n第二句\r\n换行\r\n",
    );
  });

  test("a document with neither segments nor full text", async () => {
    const doc: ExportDocument = { title: "空", segments: [], meta: {} };
    expect(text(writeExportFile("txt", doc).bytes)).toBe("");
    expect(text(writeExportFile("md", doc).bytes)).toBe("# 空\n\n");
    expect(writeExportFile("srt", doc).bytes).toHaveLength(0);
    const zip = await JSZip.loadAsync(writeExportFile("zip", doc).bytes);
    expect(Object.keys(zip.files)).toEqual(["空.txt", "空.docx", "空.xlsx", "空.csv", "空.srt", "空.md"]);
    expect(await sheetRows(writeExportFile("xlsx", doc).bytes)).toHaveLength(2);
    expect(csvRows(writeExportFile("csv", doc).bytes)[1]).toBe('"空","","","","","",""' + ',""'.repeat(10));
  });

  test("a document with only an untimed full text has no SRT", async () => {
    const doc: ExportDocument = { title: "文", fullText: "只有正文", segments: [], meta: {} };
    expect(() => writeExportFile("srt", doc)).toThrow("此文稿没有可用时间码，无法导出 SRT");
    const zip = await JSZip.loadAsync(writeExportFile("zip", doc).bytes);
    expect(Object.keys(zip.files)).toEqual(["文.txt", "文.docx", "文.xlsx", "文.csv", "文.md"]);
  });

  test("a non-blank segment without a span makes the document untimed", async () => {
    const doc: ExportDocument = { title: "t", segments: [seg(0, 1000, 1000, "句")], meta: {} };
    expect(() => writeExportFile("srt", doc)).toThrow("此文稿没有可用时间码，无法导出 SRT");
    const rows = await sheetRows(writeExportFile("xlsx", doc).bytes);
    expect(rows[1].slice(0, 7)).toEqual(["t", 1, "", "", "", "句", ""]);
  });

  test.each(["txt", "md", "srt", "docx", "csv", "xlsx", "zip"])("a reversed segment refuses %s", (format) => {
    const doc: ExportDocument = { title: "t", segments: [seg(0, 2000, 1000, "句")], meta: {} };
    expect(() => writeExportFile(format, doc)).toThrow("字幕起止时间无效");
  });

  test.each([
    [-1, 5],
    [0.5, 5],
    [0, 2 ** 53],
    [Number.NaN, 1],
  ])("segment times %d..%d are refused", (startMs, endMs) => {
    expect(() => writeExportFile("txt", { title: "t", segments: [seg(0, startMs, endMs, "x")], meta: {} })).toThrow(
      "字幕起止时间无效",
    );
  });

  test("an unknown format is refused", () => {
    expect(() => writeExportFile("pdf", { title: "t", segments: [], meta: {} })).toThrow("未知导出格式");
  });
});

describe("writeExportFile tables", () => {
  test("xlsx and csv hold the segments, the OCR blocks and the metadata", async () => {
    const header = [
      "作品", "序号", "开始时间", "结束时间", "说话人", "正文", "画面文字",
      "平台", "作者", "原链接", "发布时间", "点赞", "评论", "收藏", "转发", "赞粉比", "藏赞比",
    ];
    const metaCells = ["抖音", "博主", "https://www.douyin.com/video/1", "2025-01-02", 120, 3, "", 0, 0.25, ""];
    const rows = await sheetRows(writeExportFile("xlsx", timedDoc).bytes);
    expect(rows).toEqual([
      header,
      ["标题 & 测试", 1, "00:00:00.000", "00:00:01.500", "A", "  第一句  ", "", ...metaCells],
      ["标题 & 测试", 2, "00:00:02.000", "00:00:03.500", "B", "第二句\n\n换行", "", ...metaCells],
      ["标题 & 测试", 3, "00:00:04.000", "00:00:05.000", "", "   ", "", ...metaCells],
      ["标题 & 测试", 4, "01:02:03.004", "", "", "", "画面", ...metaCells],
      ["标题 & 测试", 0, "", "", "", "", "图", ...metaCells],
    ]);
    const csv = csvRows(writeExportFile("csv", timedDoc).bytes);
    expect(csv).toHaveLength(6);
    expect(csv[4]).toBe(
      '"标题 & 测试",4,"01:02:03.004","","","","画面","抖音","博主","https://www.douyin.com/video/1","2025-01-02",120,3,"",0,0.25,""',
    );
  });

  test("a full text without segments gives one row", async () => {
    const rows = await sheetRows(writeExportFile("xlsx", { title: "t", fullText: "正文", segments: [], meta: {} }).bytes);
    expect(rows[1].slice(0, 7)).toEqual(["t", 1, "", "", "", "正文", ""]);
  });

  test("an OCR block with a bad time is refused", () => {
    const doc: ExportDocument = { title: "t", segments: [], ocr: [{ frameIndex: 0, timestampMs: -3, imagePath: "", text: "x" }], meta: {} };
    expect(() => writeExportFile("csv", doc)).toThrow("无效毫秒时间码");
  });

  test("writeTableFile names by the stem source and writes CSV or XLSX", () => {
    const csv = writeTableFile("csv", "a/b", ["h"], [[1]]);
    expect(csv.name).toBe("a_b.csv");
    expect(text(csv.bytes)).toBe('\ufeff"h"\r\n1');
    expect(writeTableFile("xlsx", "a/b", ["h"], []).name).toBe("a_b.xlsx");
  });
});

describe("writeExportFile determinism", () => {
  test.each(["txt", "md", "srt", "docx", "csv", "xlsx", "zip"])("%s: two runs give identical bytes", (format) => {
    expect(writeExportFile(format, timedDoc)).toEqual(writeExportFile(format, structuredClone(timedDoc)));
  });
});

describe("writeExportFile docx", () => {
  test("mammoth reads the title and the body lines", async () => {
    const doc: ExportDocument = { title: "T", fullText: "a\r\nb\n\nc", segments: [], meta: {} };
    const { value } = await mammoth.extractRawText({ buffer: Buffer.from(writeExportFile("docx", doc).bytes) });
    expect(value.split("\n\n").slice(0, -1)).toEqual(["T", "a", "b", "", "c"]);
  });
});

describe("writeExportFile zip of all formats", () => {
  const longTitle = "长".repeat(100);
  const doc: ExportDocument = { ...timedDoc, title: longTitle };

  test("each member's stem is cut for its own extension", async () => {
    const file = writeExportFile("zip", doc);
    expect(file.name).toBe("长".repeat(68) + ".zip");
    const zip = await JSZip.loadAsync(file.bytes, { checkCRC32: true });
    expect(Object.keys(zip.files)).toEqual([
      "长".repeat(68) + ".txt",
      "长".repeat(67) + ".docx",
      "长".repeat(67) + ".xlsx",
      "长".repeat(68) + ".csv",
      "长".repeat(68) + ".srt",
      "长".repeat(69) + ".md",
    ]);
    for (const format of ["txt", "docx", "xlsx", "csv", "srt", "md"]) {
      const member = writeExportFile(format, doc);
      expect(await zip.file(member.name)!.async("uint8array")).toEqual(member.bytes);
    }
  });

  test.skipIf(!hasPython || !hasUnzip)("python zipfile and unzip -t accept the archive and its packages", () => {
    const file = writeExportFile("zip", doc);
    const report = readWithPython(file.bytes);
    expect(report.firstBad).toBeNull();
    expect(testWithUnzip(file.bytes).ok).toBe(true);
    for (const e of report.entries.filter((x) => /\.(docx|xlsx)$/.test(x.name))) {
      const inner = Uint8Array.from(Buffer.from(e.data, "base64"));
      expect(readWithPython(inner).firstBad).toBeNull();
    }
  });

  test("two runs give identical bytes", () => {
    expect(writeExportFile("zip", doc).bytes).toEqual(writeExportFile("zip", structuredClone(doc)).bytes);
  });
});

describe("writeSummaryTable", () => {
  const docs: ExportDocument[] = [
    timedDoc,
    { title: "=cmd", segments: [seg(1, 2000, 1000, "倒序"), seg(0, 0, 1, "未排序")], ocr: [], meta: { likes: -5 } },
  ];

  test("one row per document, segments unvalidated and unsorted", async () => {
    const file = writeSummaryTable("xlsx", docs);
    expect(file.name).toBe("批量汇总.xlsx");
    const rows = await sheetRows(file.bytes);
    expect(rows[0]).toEqual(["作品", "平台", "作者", "原链接", "发布时间", "点赞", "评论", "收藏", "转发", "赞粉比", "藏赞比", "正文", "画面文字"]);
    expect(rows[1][11]).toBe("第二句\n\n换行\n  第一句  \n   ");
    expect(rows[1][12]).toBe("画面\n图");
    expect(rows[2]).toEqual(["=cmd", "", "", "", "", -5, "", "", "", "", "", "倒序\n未排序", ""]);
  });

  test("csv defuses formula-like titles and writes numbers bare", () => {
    const file = writeSummaryTable("csv", docs);
    expect(file.name).toBe("批量汇总.csv");
    expect(csvRows(file.bytes)[2]).toBe('"\'=cmd","","","","",-5,"","","","","","倒序\n未排序",""');
  });

  test.skipIf(!hasPython)("python's csv module reads the cells back", () => {
    const rows = readCsvWithPython(writeSummaryTable("csv", docs).bytes);
    expect(rows).toHaveLength(3);
    expect(rows[1]).toEqual([
      "标题 & 测试", "抖音", "博主", "https://www.douyin.com/video/1", "2025-01-02", "120", "3", "", "0", "0.25", "",
      "第二句\n\n换行\n  第一句  \n   ", "画面\n图",
    ]);
    expect(rows[2][0]).toBe("'=cmd");
  });

  test("another format is refused", () => {
    expect(() => writeSummaryTable("zip", docs)).toThrow("未知导出格式");
  });
});

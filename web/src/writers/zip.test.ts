import JSZip from "jszip";
import { crc32, writeStoredZip } from "./zip";
import { hasPython, hasUnzip, readWithPython, testWithUnzip } from "./testing/readers";
import type { ZipEntry } from "./types";

// Some cases run independent readers as child processes; a loaded machine may be slow to start them.
vi.setConfig({ testTimeout: 60_000 });

const enc = new TextEncoder();
const entry = (name: string, text = name): ZipEntry => ({ name, bytes: enc.encode(text) });

const sample: ZipEntry[] = [
  entry("readme.txt", "hello"),
  entry("中文/文稿.md", "# 标题\n\n正文"),
  { name: "empty.bin", bytes: new Uint8Array(0) },
  { name: "bytes.bin", bytes: Uint8Array.from({ length: 300 }, (_, i) => i & 0xff) },
];

describe("crc32", () => {
  test.each([
    ["", 0],
    ["123456789", 0xcbf43926],
    ["The quick brown fox jumps over the lazy dog", 0x414fa339],
  ])("%j", (text, expected) => {
    expect(crc32(enc.encode(text))).toBe(expected);
  });
});

describe("writeStoredZip layout", () => {
  test("an empty archive is the bare end record", () => {
    expect(Array.from(writeStoredZip([]))).toEqual([0x50, 0x4b, 5, 6, ...new Array(18).fill(0)]);
  });

  test("headers carry the fixed fields and the sizes add up", () => {
    const bytes = writeStoredZip([entry("a.txt", "abc")]);
    const v = new DataView(bytes.buffer);
    expect(bytes.length).toBe(30 + 5 + 3 + 46 + 5 + 22);
    // local header
    expect(v.getUint32(0, true)).toBe(0x04034b50);
    expect([4, 6, 8, 10, 12].map((o) => v.getUint16(o, true))).toEqual([20, 0x0800, 0, 0, 33]);
    expect(v.getUint32(14, true)).toBe(crc32(enc.encode("abc")));
    expect([v.getUint32(18, true), v.getUint32(22, true)]).toEqual([3, 3]);
    expect([v.getUint16(26, true), v.getUint16(28, true)]).toEqual([5, 0]);
    // central header
    const c = 38;
    expect(v.getUint32(c, true)).toBe(0x02014b50);
    expect([4, 6, 8, 10, 12, 14].map((o) => v.getUint16(c + o, true))).toEqual([20, 20, 0x0800, 0, 0, 33]);
    expect([30, 32, 34, 36].map((o) => v.getUint16(c + o, true))).toEqual([0, 0, 0, 0]);
    expect([v.getUint32(c + 38, true), v.getUint32(c + 42, true)]).toEqual([0, 0]);
    // end record
    const e = bytes.length - 22;
    expect(v.getUint32(e, true)).toBe(0x06054b50);
    expect([v.getUint16(e + 8, true), v.getUint16(e + 10, true)]).toEqual([1, 1]);
    expect([v.getUint32(e + 12, true), v.getUint32(e + 16, true)]).toEqual([51, 38]);
  });

  test("the same entries give the same bytes at any moment", () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(new Date("2024-03-05T06:07:08Z"));
      const first = writeStoredZip(sample);
      vi.setSystemTime(new Date("2031-12-31T23:59:59Z"));
      expect(writeStoredZip(sample)).toEqual(first);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("writeStoredZip read back by independent readers", () => {
  const bytes = writeStoredZip(sample);

  test("jszip", async () => {
    const zip = await JSZip.loadAsync(bytes, { checkCRC32: true });
    expect(Object.keys(zip.files)).toEqual(sample.map((e) => e.name));
    for (const e of sample) expect(await zip.file(e.name)!.async("uint8array")).toEqual(e.bytes);
  });

  test.skipIf(!hasPython)("python zipfile", () => {
    const report = readWithPython(bytes);
    expect(report.firstBad).toBeNull();
    expect(report.entries.map((e) => e.name)).toEqual(sample.map((e) => e.name));
    for (const [i, e] of report.entries.entries()) {
      expect(e.dateTime).toEqual([1980, 1, 1, 0, 0, 0]);
      expect(e.compressType).toBe(0);
      expect(e.flagBits).toBe(0x0800);
      expect(Buffer.from(e.data, "base64")).toEqual(Buffer.from(sample[i].bytes));
    }
  });

  test.skipIf(!hasUnzip)("unzip -t", () => {
    const r = testWithUnzip(bytes);
    expect(r.output).toContain("No errors detected");
    expect(r.ok).toBe(true);
  });
});

describe("writeStoredZip refusals", () => {
  test.each([
    ["dir/", "无效 ZIP 文件名"],
    ["a//b", "无效 ZIP 文件名"],
    ["a/../b", "无效 ZIP 文件名"],
    ["/abs", "无效 ZIP 文件名"],
    ["c:drive", "无效 ZIP 文件名"],
    ["back\\slash", "无效 ZIP 文件名"],
    ['quo"te', "无效 ZIP 文件名"],
    ["tab\there", "无效 ZIP 文件名"],
    ["trailing ", "无效 ZIP 文件名"],
    ["dot.", "无效 ZIP 文件名"],
    ["folder/nul.txt", "无效 ZIP 文件名"],
    ["LPT9", "无效 ZIP 文件名"],
    ["x".repeat(65536), "ZIP 文件名过长"],
    ["中".repeat(21846), "ZIP 文件名过长"], // 65,538 UTF-8 bytes
  ])("%s", (name, message) => {
    expect(() => writeStoredZip([entry(name, "")])).toThrow(message);
  });

  test("the longest name passes", () => {
    expect(() => writeStoredZip([entry("x".repeat(65535), "")])).not.toThrow();
  });

  test.each([
    ["Report.TXT", "report.txt"],
    ["e\u0301.txt", "\u00e9.txt"], // decomposed and composed é
  ])("%j and %j are the same name", (a, b) => {
    expect(() => writeStoredZip([entry(a), entry(b)])).toThrow("重复 ZIP 文件名");
  });

  test("names keep their own bytes, not the normalised key", async () => {
    const zip = await JSZip.loadAsync(writeStoredZip([entry("e\u0301.txt")]));
    expect(Object.keys(zip.files)).toEqual(["e\u0301.txt"]);
  });

  test("65,534 entries are written and 65,535 refused", async () => {
    const many = Array.from({ length: 65534 }, (_, i) => ({ name: String(i), bytes: new Uint8Array(0) }));
    const bytes = writeStoredZip(many);
    const e = bytes.length - 22;
    expect(new DataView(bytes.buffer).getUint16(e + 10, true)).toBe(65534);
    if (hasUnzip) expect(testWithUnzip(bytes).ok).toBe(true);
    many.push({ name: "one-more", bytes: new Uint8Array(0) });
    expect(() => writeStoredZip(many)).toThrow("ZIP 条目过多");
  });

  test("an archive that would reach 4 GiB is refused before any byte is written", () => {
    // Stand-ins that only report their size: the writer must refuse before reading them.
    const huge = (name: string, length: number) => ({ name, bytes: { length } as unknown as Uint8Array });
    const headers = 2 * (30 + 46 + 1) + 22;
    const data = 0xffffffff - headers; // the archive would be exactly 4,294,967,295 bytes
    expect(() => writeStoredZip([huge("a", 2 ** 31), huge("b", data - 2 ** 31)])).toThrow("超过 ZIP32 上限");
  });
});

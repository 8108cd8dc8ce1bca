import { FakeCore, makeAsset } from "./testing/fakeCore";
import { loadDetail, looksLikeCoordinateList, versionLine } from "./detail";
import type { VersionDocument } from "./types";

test.each([
  ["one coordinate line alone", "12,34,56,78", false],
  ["two lines, one of them coordinates", "12,34,56,78\n你好", true],
  ["three lines, one of them coordinates", "12,34,56,78\n你好\n世界", false],
  ["three numbers are no coordinates", "1,2,3\n4,5,6", false],
  ["nine numbers are no coordinates", "1,2,3,4,5,6,7,8,9\n1,2,3,4,5,6,7,8,9", false],
  ["apostrophe, fractions, signs and blanks", "'12.5 , -3, 4.25 ,-7\n  \n0,0,0,0,0,0,0,0\r\n", true],
  ["a negative first number is no coordinate", "-1,2,3,4\n-1,2,3,4", false],
])("looksLikeCoordinateList: %s", (_name, text, expected) => {
  expect(looksLikeCoordinateList(text)).toBe(expected);
});

function version(id: string, kind: VersionDocument["kind"], parentVersionId: string | null): VersionDocument {
  return { id, assetId: "a", versionNo: 1, parentVersionId, kind, engineName: "", fullText: "x", createdAt: "", segments: [] };
}

test.each([
  ["an AI-polished version", [version("p", "ai_polished", null)], "p", "ai"],
  ["a machine transcript", [version("m", "machine_raw", null)], "m", "raw"],
  ["a manual edit of an AI text", [version("p", "ai_polished", null), version("e", "manual_edit", "p")], "e", "ai"],
  [
    "edits of edits of a machine text",
    [version("m", "machine_raw", null), version("e1", "manual_edit", "m"), version("e2", "manual_edit", "e1")],
    "e2",
    "raw",
  ],
  ["a missing parent", [version("e", "manual_edit", "gone")], "e", "raw"],
  ["a loop", [version("a", "manual_edit", "b"), version("b", "manual_edit", "a")], "a", "raw"],
])("versionLine: %s", (_name, versions, start, expected) => {
  const from = versions.find((v) => v.id === start)!;
  expect(versionLine(versions, from)).toBe(expected);
});

test("loadDetail drops unreadable versions and coordinate OCR, keeps the rest in order", async () => {
  const fake = new FakeCore([makeAsset({ id: "a1" })]);
  fake.details.set("a1", {
    versions: [
      { ...version("v1", "machine_raw", null), fullText: "  \n " },
      { ...version("v2", "machine_raw", null), fullText: "1,2,3,4\n5,6,7,8" },
      { ...version("v3", "manual_edit", null), fullText: "正文" },
    ],
    ocr: [
      { frameIndex: 0, timestampMs: 0, imagePath: "", text: "" },
      { frameIndex: 1, timestampMs: 1, imagePath: "", text: "1,2,3,4\n5,6,7,8" },
      { frameIndex: 2, timestampMs: 2, imagePath: "", text: "字幕" },
    ],
    analyses: [{ id: "n", kind: "breakdown", content: "c" }],
    comments: [],
  });
  globalThis.__MARROWLAKE_IPC__ = fake.bridge();
  try {
    const detail = await loadDetail("a1");
    expect(detail.versions.map((v) => v.id)).toEqual(["v3"]);
    expect(detail.ocr.map((b) => b.frameIndex)).toEqual([0, 2]);
    expect(detail.analyses).toHaveLength(1);
    expect(fake.callsOf("detail")[0].args).toEqual({ assetId: "a1" });
    await expect(loadDetail("nope")).rejects.toBe("Query returned no rows");
  } finally {
    delete globalThis.__MARROWLAKE_IPC__;
  }
});

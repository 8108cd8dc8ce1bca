import { makeAsset } from "../../core/testing/fakeCore";
import { currentSegment, previousText, saveAsName, tabVersions } from "./scriptModel";
import { line, version } from "./testing";

test("each tab lists its line of versions, newest first", () => {
  const versions = [
    version("raw1", 1, []),
    version("ai2", 2, [], { kind: "ai_polished", parentVersionId: "raw1" }),
    version("edit3", 3, [], { kind: "manual_edit", parentVersionId: "ai2" }),
    version("edit4", 4, [], { kind: "manual_edit", parentVersionId: "raw1" }),
    // Its parent is not loaded: counted as raw.
    version("stray5", 5, [], { kind: "manual_edit", parentVersionId: "gone" }),
  ];
  const ids = (tab: Parameters<typeof tabVersions>[1]) => tabVersions(versions, tab).map((v) => v.id);
  expect(ids("raw")).toEqual(["stray5", "edit4", "raw1"]);
  expect(ids("ai")).toEqual(["edit3", "ai2"]);
  expect(ids("diff")).toEqual(["stray5", "edit4", "edit3", "ai2"]);
});

test.each([
  ["video with an extension", { contentType: "video", title: "爆款/拆解", mediaLocalPath: "/m/a.MOV" }, 0, 1, "爆款_拆解.mov"],
  ["video without an extension", { contentType: "video", title: "", mediaLocalPath: "/m/clip" }, 0, 1, "作品原片.mp4"],
  [
    "second image of a three-image note",
    { contentType: "image_note", title: "春日/穿搭", localImages: ["/m/1.png", "/m/2.webp", "/m/3.png"] },
    1,
    3,
    "春日_穿搭-2.webp",
  ],
  ["single image without extension", { contentType: "image_note", title: "图", localImages: ["/m/x"] }, 0, 1, "图.jpg"],
] as const)("save-as name: %s", (_name, fields, imageIndex, count, expected) => {
  const asset = makeAsset({ ...fields, localImages: [...(("localImages" in fields && fields.localImages) || [])] });
  expect(saveAsName(asset, imageIndex, count)).toBe(expected);
});

test("the current line: by time for media, by image position for a note", () => {
  const segments = [line(1, 0, 1000, "一"), line(2, 1000, 2000, "二")];
  expect(currentSegment(false, segments, [], 0, 999)?.seq).toBe(1);
  expect(currentSegment(false, segments, [], 0, 1000)?.seq).toBe(2);
  expect(currentSegment(false, segments, [], 0, 2000)).toBeNull();
  const ocr = [
    { frameIndex: 0, timestampMs: null, imagePath: "", text: " " },
    { frameIndex: 1, timestampMs: null, imagePath: "", text: "图二" },
    { frameIndex: 2, timestampMs: null, imagePath: "", text: "图三" },
  ];
  // Blank blocks do not count: image 2 is the second block with text.
  expect(currentSegment(true, segments, ocr, 2, 0)?.seq).toBe(2);
  expect(currentSegment(true, segments, ocr, 0, 0)).toBeNull();
});

test("the comparison's old text of a line", () => {
  const parent = version("p", 1, [line(1, 0, 1, "甲"), line(2, 1, 2, "乙")], { fullText: "p" });
  const shown = version("c", 2, [line(2, 1, 2, "乙改"), line(9, 2, 3, "新")], { kind: "manual_edit", parentVersionId: "p" });
  expect(previousText(shown, parent, shown.segments[0], 0)).toBe("乙");
  // No line with that seq: the whole parent text on the first row, nothing later.
  expect(previousText(shown, parent, line(7, 0, 1, ""), 0)).toBe("p");
  expect(previousText(shown, parent, shown.segments[1], 1)).toBe("");
  expect(previousText({ ...shown, segments: [] }, parent, line(0, 0, 0, ""), 0)).toBe("p");
  expect(previousText(shown, null, shown.segments[0], 0)).toBe("");
});

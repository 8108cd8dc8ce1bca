import { JianyingDraftBuilder } from "./jianying";
import type { JianyingDraftInput } from "./jianying";
import type { TranscriptSegment } from "./types";

const seg = (startMs: number, endMs: number, text = "字幕", seq = 0): TranscriptSegment => ({
  seq,
  startMs,
  endMs,
  speaker: null,
  text,
});

const base: JianyingDraftInput = { title: "作品", segments: [], draftId: "d", nowMs: 1_700_000_000_123 };

function build(input: Partial<JianyingDraftInput>) {
  const out = JianyingDraftBuilder({ ...base, ...input });
  return { ...out, content: JSON.parse(out.contentJson), meta: JSON.parse(out.metaJson) };
}

const textRanges = (content: { tracks: { type: string; segments: { target_timerange: object }[] }[] }) =>
  content.tracks.find((t) => t.type === "text")!.segments.map((s) => s.target_timerange);

describe("JianyingDraftBuilder documents", () => {
  test("a subtitle-only draft", () => {
    const { folderName, content, meta } = build({ segments: [seg(0, 1500, " 你好😀 ")] });
    expect(folderName).toBe("作品");
    expect(content).toEqual({
      id: "d",
      name: "作品",
      duration: 1_500_000,
      canvas_config: { width: 1080, height: 1920, ratio: "original" },
      fps: 30,
      new_version: "110.0.0",
      platform: { os: "mac", app_id: 3704, app_source: "lv" },
      materials: {
        videos: [],
        texts: [
          {
            id: "d-text-0",
            type: "text",
            content: '{"text":" 你好😀 ","styles":[{"range":[0,6],"size":8}]}',
          },
        ],
        audios: [],
      },
      tracks: [
        {
          id: "d-t",
          type: "text",
          segments: [{ id: "d-ts-0", material_id: "d-text-0", target_timerange: { start: 0, duration: 1_500_000 } }],
        },
      ],
    });
    expect(meta).toEqual({
      draft_id: "d",
      draft_name: "作品",
      draft_fold_path: "",
      draft_root_path: "",
      tm_draft_create: 1_700_000_000_123_000,
      tm_draft_modified: 1_700_000_000_123_000,
      tm_duration: 1_500_000,
      draft_materials: [],
    });
  });

  test("a landscape video spans the whole draft, also past the media's end", () => {
    const { content } = build({
      segments: [seg(0, 9000)],
      videoPath: "/media/a.mp4",
      durationMs: 5000,
      landscape: true,
      platformOs: "windows",
    });
    expect(content.canvas_config).toEqual({ width: 1920, height: 1080, ratio: "original" });
    expect(content.platform.os).toBe("windows");
    expect(content.duration).toBe(9_000_000);
    expect(content.materials.videos).toEqual([
      { id: "d-video", type: "video", path: "/media/a.mp4", material_name: "作品", duration: 9_000_000, width: 1920, height: 1080 },
    ]);
    expect(content.tracks.map((t: { type: string }) => t.type)).toEqual(["video", "text"]);
    expect(content.tracks[0]).toEqual({
      id: "d-v",
      type: "video",
      segments: [
        {
          id: "d-vs",
          material_id: "d-video",
          source_timerange: { start: 0, duration: 9_000_000 },
          target_timerange: { start: 0, duration: 9_000_000 },
          speed: 1,
        },
      ],
    });
  });

  test("a named video keeps its name", () => {
    expect(build({ videoPath: "/v.mov", videoName: "原片" }).content.materials.videos[0].material_name).toBe("原片");
  });

  test("defaults: a fresh id and the current time", () => {
    const out = JianyingDraftBuilder({ segments: [] });
    const content = JSON.parse(out.contentJson);
    expect(content.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(JSON.parse(out.metaJson).tm_draft_create).toBeGreaterThan(1_600_000_000_000_000);
    expect(content.platform.os).toBe("mac");
  });
});

describe("JianyingDraftBuilder line timing", () => {
  test("untimed segments leave an empty text track and the least duration", () => {
    const { content } = build({ segments: [seg(0, 0, "全文")] });
    expect(content.materials.texts).toEqual([]);
    expect(content.tracks).toEqual([{ id: "d-t", type: "text", segments: [] }]);
    expect(content.duration).toBe(1_000_000);
    expect(build({ segments: [seg(0, 0, "全文")], durationMs: 4321.5 }).content.duration).toBe(4_321_500);
  });

  test.each([
    ["overlapping lines", [seg(0, 1000), seg(500, 1500)], [[0, 1_000_000], [1_000_000, 500_000]]],
    ["a very short line", [seg(0, 20), seg(50, 400)], [[0, 100_000], [100_000, 300_000]]],
    ["a fractional start", [seg(1.5, 2000)], [[1_500, 1_998_500]]],
    ["half microseconds round up", [seg(0.0005, 1000.0015)], [[1, 1_000_001]]],
    ["given order kept for equal starts", [seg(100, 300, "b"), seg(100, 200, "a"), seg(0, 50, "c")], [[0, 100_000], [100_000, 200_000], [300_000, 100_000]]],
    ["dropped lines", [seg(-1, 100), seg(0, Number.NaN), seg(5, 5), seg(9, 3), seg(0, 100, "  "), seg(0, 2 ** 53)], []],
  ])("%s", (_name, segments, expected) => {
    const ranges = textRanges(build({ segments }).content) as { start: number; duration: number }[];
    expect(ranges.map((r) => [r.start, r.duration])).toEqual(expected);
  });

  test("kept lines are ordered by start and keep their untrimmed text", () => {
    const { content } = build({ segments: [seg(100, 300, " b "), seg(100, 200, "a"), seg(0, 50, "c")] });
    expect(content.materials.texts.map((t: { content: string }) => JSON.parse(t.content).text)).toEqual(["c", " b ", "a"]);
  });

  test("an invalid media duration counts as none", () => {
    expect(build({ durationMs: -5 }).content.duration).toBe(1_000_000);
    expect(build({ durationMs: Number.POSITIVE_INFINITY }).content.duration).toBe(1_000_000);
  });
});

describe("JianyingDraftBuilder folder name", () => {
  test.each([
    ["", "作品草稿"],
    [null, "作品草稿"],
    ["a...b..c.d", "a_b_c.d"],
    ["a/b", "a_b"],
    ["x".repeat(60), "x".repeat(48)],
    ["标题\u0085控制", "标题\u0085控制"], // the desktop side refuses it
  ])("%j gives %j", (title, folder) => {
    const out = build({ title });
    expect(out.folderName).toBe(folder);
    expect(out.content.name).toBe(folder);
    expect(out.meta.draft_name).toBe(folder);
  });
});

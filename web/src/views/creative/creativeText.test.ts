import { checkCompliance } from "../../compliance";
import type { DetailComment, PersonaProfile, VersionDocument } from "../../core/types";
import {
  auditList,
  commentTexts,
  cutUtf16,
  personaInUse,
  pickBaseVersion,
  prefillText,
  sentLimit,
  timedTranscript,
  workingText,
} from "./creativeText";

function version(versionNo: number, kind: VersionDocument["kind"], fullText: string, extra: Partial<VersionDocument> = {}): VersionDocument {
  return {
    id: "v" + versionNo,
    assetId: "a1",
    versionNo,
    parentVersionId: null,
    kind,
    engineName: kind === "machine_raw" ? "云端转写" : "手动修订",
    fullText,
    createdAt: "2024-01-01T00:00:00+00:00",
    segments: [],
    ...extra,
  };
}

function comments(count: number, units: number): DetailComment[] {
  return Array.from({ length: count }, (_, i) => ({
    id: "c" + i,
    authorName: "观众",
    content: "评".repeat(units),
    likes: count - i,
    createdAt: null,
  }));
}

const emoji = "\u{1F600}"; // two units

test.each([
  ["within the limit", "abc", 5, "abc"],
  ["exactly the limit", "abcde", 5, "abcde"],
  ["plain cut", "abcdef", 4, "abcd"],
  ["a pair split by the cut ends one unit earlier", "ab" + emoji + "c", 3, "ab"],
  ["a pair ending at the cut stays", "ab" + emoji + "c", 4, "ab" + emoji],
  ["a lone high surrogate at the cut goes", "ab\uD83Dxyz", 3, "ab"],
  ["nothing for a limit of 0", "abc", 0, ""],
])("cutUtf16: %s", (_name, text, limit, expected) => {
  expect(cutUtf16(text, limit)).toBe(expected);
});

const persona800: PersonaProfile = { name: "n", product: "" };
// {"name":"n","product":"…"} is 26 units plus the product's length.
persona800.product = "p".repeat(800 - JSON.stringify(persona800).length);

test.each([
  ["breakdown on Douyin is capped at 15,500", "breakdown", "douyin", null, 15_500],
  ["the audit is capped alike", "audit", "wechat_channels", null, 15_500],
  ["comment clustering sends 500", "comment_cluster", "douyin", persona800, 500],
  ["a rewrite counts the persona's compact JSON", "rewrite", "wechat_channels", persona800, 15_185],
  ["the persona counts only for a rewrite", "chapters", "wechat_channels", persona800, 15_500],
  ["non-ASCII is counted as written, not escaped", "rewrite", "douyin", { name: "人".repeat(600) }, 16_000 - 6 - 611],
] as const)("sentLimit: %s", (_name, mode, platform, persona, expected) => {
  expect(sentLimit(mode, platform, persona)).toBe(expected);
});

test("a 20,000-unit transcript is sent as its first 15,500 units", () => {
  const text = "字".repeat(20_000);
  expect(cutUtf16(text, sentLimit("breakdown", "douyin", null))).toHaveLength(15_500);
});

test.each([
  // 16,000 - 6 - 100 = 15,894: 52 whole texts use 301 each, the 53rd gets the 242 left.
  ["300-unit comments fill the budget, the last one cut", comments(200, 300), 100, 53, 242],
  ["short comments stop at 120", comments(200, 50), 100, 120, 50],
  ["nothing fits beside a full request", comments(5, 10), 15_994, 0, 0],
])("commentTexts: %s", (_name, list, sentLength, count, lastLength) => {
  const texts = commentTexts(list, "douyin", sentLength);
  expect(texts).toHaveLength(count);
  if (count > 0) {
    expect(texts.slice(0, -1).every((t) => t.length === list[0].content.length)).toBe(true);
    expect(texts[texts.length - 1]).toHaveLength(lastLength);
  }
});

test("blank comments are skipped and do not count; contents are trimmed", () => {
  const list = [
    { id: "1", authorName: "", content: "   ", likes: 9, createdAt: null },
    { id: "2", authorName: "", content: "  好用  ", likes: 8, createdAt: null },
    { id: "3", authorName: "", content: "", likes: 7, createdAt: null },
    { id: "4", authorName: "", content: "求链接", likes: 6, createdAt: null },
  ];
  expect(commentTexts(list, "douyin", 0)).toEqual(["好用", "求链接"]);
});

const saved: PersonaProfile = { name: "效率博主", product: "笔记软件" };
test.each([
  ["no selection, blank name: none", { name: " " }, undefined, null],
  ["no selection, a name: the form", { name: "新人设" }, undefined, "form"],
  ["selection unchanged: the saved profile", { ...saved }, saved, "saved"],
  ["selection edited: the form", { ...saved, tone: "轻松" }, saved, "form"],
  ["a key present on one side only is a change", { ...saved, taboo: "" }, saved, "form"],
  ["selection with an invalid form: the saved profile", { ...saved, name: "" }, saved, "saved"],
  ["a form over 1,200 units is not used", { name: "x", product: "p".repeat(300), audience: "a".repeat(300), tone: "t".repeat(300), taboo: "b".repeat(300) }, undefined, null],
] as const)("personaInUse: %s", (_name, form, selected, expected) => {
  const used = personaInUse(form as PersonaProfile, selected);
  expect(used === null ? null : used === form ? "form" : used === selected ? "saved" : "other").toBe(expected);
});

const asset = { title: "标题", descText: "正文" };
test.each([
  ["the newest edited version first", false, "二创", [version(1, "machine_raw", "机转"), version(2, "manual_edit", "改一"), version(3, "ai_polished", "改二")], "改二"],
  ["the audit works on the latest rewrite", true, "二创", [version(1, "machine_raw", "机转")], "二创"],
  ["then the machine transcript", true, "", [version(1, "machine_raw", "机转")], "机转"],
  ["then the description", false, "", [], "正文"],
])("workingText: %s", (_name, audit, rewrite, versions, expected) => {
  expect(workingText(audit, rewrite, versions, asset)).toBe(expected);
});

test("without versions the title stands in for an empty description", () => {
  expect(workingText(false, "", [], { title: "标题", descText: "" })).toBe("标题");
  expect(timedTranscript([], { title: "标题", descText: "" })).toBe("标题");
});

test("the timed transcript writes each segment's start as a clock", () => {
  const segments = [
    { seq: 0, startMs: -5, endMs: 100, speaker: null, text: "开场" },
    { seq: 1, startMs: 65_000, endMs: 66_000, speaker: null, text: "第二段" },
    { seq: 2, startMs: 3_725_000, endMs: 3_726_000, speaker: null, text: "结尾" },
  ];
  const versions = [version(1, "machine_raw", "全文", { segments }), version(2, "manual_edit", "改稿")];
  expect(timedTranscript(versions, asset)).toBe("[00:00] 开场\n[01:05] 第二段\n[1:02:05] 结尾");
  // Without segments: the machine text.
  expect(timedTranscript([version(1, "machine_raw", "全文")], asset)).toBe("全文");
});

test.each([
  [
    "a rewrite never saved as a version has no base",
    [version(1, "machine_raw", "二创稿"), version(2, "manual_edit", "二创稿")],
    "二创稿",
    undefined,
  ],
  [
    "a rewrite takes the newest AI-polished version holding it",
    [version(1, "ai_polished", "二创稿"), version(2, "ai_polished", "别的"), version(3, "ai_polished", "二创稿"), version(4, "manual_edit", "二创稿")],
    "二创稿",
    "v3",
  ],
  [
    "without a rewrite any kind holding the working text",
    [version(1, "machine_raw", "原稿"), version(2, "manual_edit", "原稿"), version(3, "ai_polished", "别的")],
    "",
    "v2",
  ],
  ["nothing holds the working text", [version(1, "machine_raw", "别的")], "", undefined],
])("pickBaseVersion: %s", (_name, versions, rewrite, expected) => {
  const working = rewrite !== "" ? rewrite : "原稿";
  expect(pickBaseVersion(versions, rewrite, working)?.id).toBe(expected);
});

test("the audit list labels both reports' hits and puts the most severe first", () => {
  const one = checkCompliance({ title: "加微信 abcdef123", polishedText: "最佳面霜" }, "douyin").hits;
  const two = checkCompliance({ polishedText: "最佳面霜" }, "douyin").hits;
  const list = auditList(one, two).map((e) => [e.location, e.hit.level, e.hit.term]);
  // The same wording is listed twice: once in the polished text, once in the rewrite.
  expect(list).toEqual([
    ["精修稿", "red", "最佳"],
    ["最新二创稿", "red", "最佳"],
    ["标题", "orange", "微信"],
    ["标题", "yellow", "微信 abcdef123"],
  ]);
});

test.each([
  ["the audit's newest compliance version", true, version(5, "ai_polished", "**合规稿**", { engineName: "AI 合规改写" }), "二创", "合规稿"],
  ["creation mode prefers the rewrite", false, version(5, "ai_polished", "合规稿", { engineName: "AI 合规改写" }), "二创", "二创"],
  ["the working text without a rewrite", true, version(5, "manual_edit", "手改"), "", "原稿"],
])("prefillText: %s", (_name, audit, edited, rewrite, expected) => {
  expect(prefillText(audit, edited, rewrite, "原稿")).toBe(expected);
});

import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { AnalysisDocument, VersionDocument } from "../../core/types";
import { isBlank } from "../../core/whiteSpace";
import { bestText, deriveDraftTitle, draftProblems, draftText, hashtagLine, initialTagText, splitTags } from "./draft";

test.each([
  ["the tag goes, the first sentence stays", "#好物分享 今天试了三款面霜！第二款最好", "", "今天试了三款面霜"],
  ["an empty title takes the text", "", "早上好。今天聊聊护肤", "早上好"],
  ["45 characters keep their first 30", "一".repeat(45), "", "一".repeat(30)],
  ["a Xiaohongshu topic marker goes with its tag", "#护肤[话题]# 秋冬换季\n第二行", "", "秋冬换季"],
  ["Markdown marks and runs of white space are cleaned", "**爆款**   标题\t写法？后半句", "", "爆款 标题 写法"],
  ["a title of tags only falls back to the text", "#a #b", "正文开头!然后", "正文开头"],
  ["characters outside the BMP count once", "\u{20000}".repeat(31), "", "\u{20000}".repeat(30)],
])("deriveDraftTitle: %s", (_name, title, text, expected) => {
  expect(deriveDraftTitle(title, text)).toBe(expected);
});

test.each([
  ["#护肤, 面霜，  好物", ["护肤", "面霜", "好物"]],
  ["  a\tb\nc  ", ["a", "b", "c"]],
  ["##双井号#连写", ["双井号", "连写"]],
  ["", []],
])("splitTags(%j)", (text, tags) => {
  expect(splitTags(text)).toEqual(tags);
});

test("the hashtag line and the start of the tag field", () => {
  expect(hashtagLine(splitTags("#护肤, 面霜，  好物"))).toBe("#护肤 #面霜 #好物");
  expect(initialTagText(["旅行", "美食"], "#忽略")).toBe("旅行 美食");
  expect(initialTagText([], "今天 #护肤 #面霜，再说 #护肤 和 #a_b-c!")).toBe("护肤 面霜 a_b-c");
});

const ok = "正文";
const bmp = (n: number) => "字".repeat(n);
// A character outside the BMP: two UTF-16 units, one character.
const astral = (n: number) => "\u{1F600}".repeat(n);

test.each([
  ["title of 200 passes", bmp(200), ok, [], []],
  ["title of 201", bmp(201), ok, [], ["标题过长（201/200 字）"]],
  ["title of 200 astral characters passes", astral(200), ok, [], []],
  ["body of 10,000 passes", "", bmp(10_000), [], []],
  ["body of 10,001", "", bmp(10_001), [], ["正文过长（10001/10000 字）"]],
  ["body of 10,001 astral characters", "t", astral(10_001), [], ["正文过长（10001/10000 字）"]],
  ["both blank", " ", "\n", [], ["标题与正文均为空（标题 1 字，正文 1 字）"]],
  ["30 tags pass", "t", ok, Array(30).fill("a"), []],
  ["31 tags", "t", ok, Array(31).fill("a"), ["话题过多（31/30 项）"]],
  ["a 41-character tag at position 2", "t", ok, ["a", bmp(41), astral(40)], ["第 2 个话题过长（41/40 字）"]],
  ["several problems keep their order", bmp(201), bmp(10_001), [...Array(30).fill("a"), bmp(41)], [
    "标题过长（201/200 字）",
    "正文过长（10001/10000 字）",
    "话题过多（31/30 项）",
    "第 31 个话题过长（41/40 字）",
  ]],
])("draftProblems: %s", (_name, title, body, tags, expected) => {
  expect(draftProblems(title, body, tags)).toEqual(expected);
});

// The core's draft check runs over the same table (tests/creator).
describe("blank as the core counts it", () => {
  interface BlankCase {
    class: string;
    codePoints: string[];
    blank: boolean;
  }
  const table = JSON.parse(readFileSync(join(process.cwd(), "../tests/fixtures/text/blank-cases.json"), "utf8"));
  const cases: BlankCase[] = table.cases;
  const empty = (title: string, body: string) => draftProblems(title, body, []).some((p) => p.startsWith("标题与正文均为空"));

  test.each(cases.map((c) => [c.class, c] as const))("%s", (_name, c) => {
    for (const hex of c.codePoints) {
      const ch = String.fromCodePoint(Number.parseInt(hex, 16));
      // Alone, repeated, and around the other blank field.
      expect([hex, empty(ch, ""), empty(ch + ch, " \n"), empty("", " " + ch + "\u3000")]).toEqual([hex, c.blank, c.blank, c.blank]);
    }
  });

  test("no code point outside the table's blank classes is blank", () => {
    const blanks = new Set(cases.filter((c) => c.blank).flatMap((c) => c.codePoints.map((hex) => Number.parseInt(hex, 16))));
    const wrong: string[] = [];
    for (let cp = 0; cp <= 0x10ffff; cp++) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      if (isBlank(String.fromCodePoint(cp)) !== blanks.has(cp)) wrong.push(cp.toString(16));
    }
    expect(wrong).toEqual([]);
  });
});

test("a saved draft's text leaves the empty parts out", () => {
  expect(draftText({ title: "标题", body: "", tags: ["a", "b"] })).toBe("标题\n#a #b");
  expect(draftText({ title: "", body: "正文", tags: [] })).toBe("正文");
});

function version(versionNo: number, kind: VersionDocument["kind"], fullText: string): VersionDocument {
  return { id: "v" + versionNo, assetId: "a", versionNo, parentVersionId: null, kind, engineName: "", fullText, createdAt: "", segments: [] };
}
const rewrite: AnalysisDocument = { id: "r", kind: "rewrite", content: "## 二创稿" };

test.each([
  ["a rewrite beats a polished version", [rewrite], [version(1, "machine_raw", "机转"), version(2, "ai_polished", "精修")], "二创稿", "人设二创稿"],
  ["the newest edited version", [], [version(3, "manual_edit", "手改"), version(2, "ai_polished", "精修"), version(4, "machine_raw", "机转")], "手改", "AI 精修/合规稿"],
  ["the machine transcript", [{ id: "b", kind: "breakdown", content: "拆解" }], [version(1, "machine_raw", "机转")], "机转", "原始逐字稿"],
  ["the description", [], [], "描述", "作品正文"],
] as const)("bestText: %s", (_name, analyses, versions, text, label) => {
  expect(bestText({ title: "标题", descText: "描述" }, { analyses: [...analyses], versions: [...versions] })).toEqual({ text, label });
});

test("the title stands in for an empty description", () => {
  expect(bestText({ title: "标题", descText: "" }, {})).toEqual({ text: "标题", label: "作品正文" });
});

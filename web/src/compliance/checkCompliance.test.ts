import fc from "fast-check";
import { checkCompliance, patternMatches } from "./checkCompliance";
import type { ComplianceHit } from "./checkCompliance";
import { ComplianceRuleSet } from "./ruleSet";

const brief = (h: ComplianceHit) => [h.field, h.term, h.index, h.level];

describe("ComplianceRuleSet", () => {
  test("identity", () => {
    expect([ComplianceRuleSet.schemaVersion, ComplianceRuleSet.version, ComplianceRuleSet.updatedAt]).toEqual([
      1,
      "1.0.1",
      "2026-12-09",
    ]);
  });

  test("every rule has the number of terms the rule set defines, in table order", () => {
    const counts = ComplianceRuleSet.rules.map((r) => [r.id, r.platforms.join(), r.level, r.patternId ?? r.terms.length]);
    expect(counts).toEqual([
      ["ad-9-douyin", "douyin", "red", 3],
      ["ad-9-xiaohongshu", "xiaohongshu", "red", 3],
      ["ad-9-wechat_channels", "wechat_channels", "red", 3],
      ["xiaohongshu6", "xiaohongshu", "orange", 14],
      ["xiaohongshu7", "xiaohongshu", "orange", 24],
      ["xiaohongshu8", "xiaohongshu", "orange", 18],
      ["xiaohongshu9", "xiaohongshu", "orange", 28],
      ["xiaohongshu10", "xiaohongshu", "orange", 17],
      ["xiaohongshu11", "xiaohongshu", "orange", 11],
      ["xiaohongshu12", "xiaohongshu", "orange", 18],
      ["xiaohongshu13", "xiaohongshu", "orange", 17],
      ["xiaohongshu14", "xiaohongshu", "orange", 14],
      ["xiaohongshu15", "xiaohongshu", "orange", 11],
      ["xiaohongshu16", "xiaohongshu", "orange", 7],
      ["wechat_channels17", "wechat_channels", "orange", 7],
      ["wechat_channels18", "wechat_channels", "orange", 8],
      ["wechat_channels19", "wechat_channels", "orange", 10],
      ["wechat_channels20", "wechat_channels", "orange", 7],
      ["wechat_channels21", "wechat_channels", "orange", 2],
      ["douyin23", "douyin", "orange", 2],
      ["douyin24", "douyin", "orange", 3],
      ["douyin-phone", "douyin", "yellow", "phone"],
      ["douyin-wechat", "douyin", "yellow", "wechat"],
      ["douyin-url_qr", "douyin", "yellow", "url_qr"],
      ["xiaohongshu-phone", "xiaohongshu", "yellow", "phone"],
      ["xiaohongshu-wechat", "xiaohongshu", "yellow", "wechat"],
      ["xiaohongshu-url_qr", "xiaohongshu", "yellow", "url_qr"],
      ["wechat_channels-phone", "wechat_channels", "yellow", "phone"],
      ["wechat_channels-wechat", "wechat_channels", "yellow", "wechat"],
      ["wechat_channels-url_qr", "wechat_channels", "yellow", "url_qr"],
    ]);
  });

  test("pattern rules carry no terms, every rule the shared suggestion, own notes their category", () => {
    for (const r of ComplianceRuleSet.rules) {
      if (r.patternId) expect(r.terms).toEqual([]);
      expect(r.suggestion).toBe("结合出处核实适用场景，删去无依据的宣传或改用可核实的事实。");
      if (/^(wechat_channels|douyin)\d+$/.test(r.id)) expect(r.contextNote.startsWith(r.category + "，须核对发布场景。")).toBe(true);
    }
    expect(new Set(ComplianceRuleSet.rules.map((r) => r.id)).size).toBe(30);
  });

  test("five checklist items per platform", () => {
    expect(Object.keys(ComplianceRuleSet.checklists)).toEqual(["douyin", "xiaohongshu", "wechat_channels"]);
    for (const list of Object.values(ComplianceRuleSet.checklists)) expect(list).toHaveLength(5);
    expect(ComplianceRuleSet.checklists.douyin[0]).toContain("发文助手自主声明");
    expect(ComplianceRuleSet.checklists.xiaohongshu[0]).toBe("核实 AI 内容声明");
  });
});

describe("checkCompliance terms", () => {
  test("a red term and the orange term inside it both hit, red first", () => {
    const { hits } = checkCompliance({ descText: "这是最佳选择" }, "xiaohongshu");
    expect(hits.map(brief)).toEqual([
      ["descText", "最佳", 2, "red"],
      ["descText", "最", 2, "orange"],
    ]);
    expect(hits[0].source).toBe("广告法第九条；蒲公英《内容审核规范》（合作笔记投放广告）");
    expect(hits[1].category).toBe("绝对化：与「最」有关");
  });

  test.each([
    ["xiaohongshu", [["descText", "最", 0, "orange"]]],
    ["douyin", []],
  ])("最近 on %s", (platform, expected) => {
    expect(checkCompliance({ descText: "最近" }, platform).hits.map(brief)).toEqual(expected);
  });

  test("a term counts once per text, at its first occurrence, and again in another text", () => {
    const { hits } = checkCompliance({ title: "根治", descText: "根治 根治 根治" }, "wechat_channels");
    expect(hits.map(brief)).toEqual([
      ["title", "根治", 0, "orange"],
      ["descText", "根治", 0, "orange"],
    ]);
  });

  test("letter case is ignored and the hit keeps the text's own case", () => {
    const { hits } = checkCompliance({ title: "全网no.1好物" }, "xiaohongshu");
    expect(hits.map(brief)).toEqual([["title", "no.1", 2, "orange"]]);
  });

  test("full-width forms are not folded", () => {
    expect(checkCompliance({ title: "ＮＯ．１" }, "xiaohongshu").hits).toEqual([]);
  });

  test("positions map back through characters whose lowercase is longer", () => {
    // U+0130 lowercases to two code units; "DD我" must still be found at 2.
    const { hits } = checkCompliance({ descText: "\u0130\u0130DD我" }, "xiaohongshu");
    expect(hits.map(brief)).toEqual([["descText", "DD我", 2, "orange"]]);
  });

  test("levels are sorted red, orange, yellow with the title's hits first in each", () => {
    const { hits } = checkCompliance(
      { title: "最佳 微信 13812345678", descText: "国家级 第一 13912345678" },
      "douyin",
    );
    expect(hits.map(brief)).toEqual([
      ["title", "最佳", 0, "red"],
      ["descText", "国家级", 0, "red"],
      ["title", "微信", 3, "orange"],
      ["descText", "第一", 4, "orange"],
      ["title", "13812345678", 6, "yellow"],
      ["descText", "13912345678", 7, "yellow"],
    ]);
  });

  test("texts are examined in field order and empty ones skipped", () => {
    const { hits } = checkCompliance(
      { polishedText: "第一", ocrText: "第一", transcriptText: "第一", descText: "", title: null },
      "douyin",
    );
    expect(hits.map((h) => h.field)).toEqual(["transcriptText", "ocrText", "polishedText"]);
  });
});

describe("checkCompliance patterns", () => {
  test("the pattern hit at a term's place is dropped, a later one kept", () => {
    const text = "扫二维码，再扫二维码";
    expect(checkCompliance({ descText: text }, "xiaohongshu").hits.map(brief)).toEqual([
      ["descText", "二维码", 1, "orange"],
      ["descText", "二维码", 7, "yellow"],
    ]);
    expect(checkCompliance({ descText: text }, "douyin").hits.map(brief)).toEqual([
      ["descText", "二维码", 1, "yellow"],
      ["descText", "二维码", 7, "yellow"],
    ]);
  });

  test.each([
    ["13812345678", ["13812345678"]],
    ["手机13812345678号", ["13812345678"]],
    ["a13812345678b", ["13812345678"]],
    ["138123456789", []],
    ["913812345678", []],
    ["12812345678", []],
    ["13812345678,15912345678", ["13812345678", "15912345678"]],
    ["１３８１２３４５６７８", []],
  ])("phone in %j", (text, terms) => {
    const hits = checkCompliance({ descText: text }, "wechat_channels").hits.filter((h) => h.level === "yellow");
    expect(hits.map((h) => h.term)).toEqual(terms);
  });

  test.each([
    ["微信号：abc_123", ["微信号：abc_123"]],
    ["vx abc123", ["vx abc123"]],
    ["vx:abcdef", ["vx:abcdef"]],
    ["VX： Abc-def", ["VX： Abc-def"]],
    ["加weixin - hello_world", ["weixin - hello_world"]],
    ["WeChat   x1234567", ["WeChat   x1234567"]],
    ["vx abcdef", []],
    ["mywechat: abc123", []],
    ["微信 abc12", []],
    ["vx:abcdefghijklmnopqrstu", []], // an ID of 21 characters runs on
    ["微信abcdef", ["微信abcdef"]],
    // Non-ASCII letters never stand in for ASCII ones, whatever their case folding.
    ["v\u212a: abcdef", []],
    ["vx: \u017fabcdef", []],
  ])("wechat in %j", (text, terms) => {
    const hits = checkCompliance({ descText: text }, "xiaohongshu").hits.filter((h) => h.level === "yellow");
    expect(hits.map((h) => h.term)).toEqual(terms);
  });

  test("on Douyin a messenger ID gives the term hit and the pattern hit at the same place", () => {
    expect(checkCompliance({ descText: "微信号：abc_123" }, "douyin").hits.map(brief)).toEqual([
      ["descText", "微信", 0, "orange"],
      ["descText", "微信号：abc_123", 0, "yellow"],
    ]);
  });

  test("a link hit holds the scheme and at most 250 further characters", () => {
    const text = "看 https://" + "a".repeat(300) + " 后";
    const hits = checkCompliance({ descText: text }, "douyin").hits;
    expect(hits.map((h) => [h.term.length, h.index])).toEqual([[8 + 250, 2]]);
  });

  test.each([
    ["HTTP://x.cn/<b>", "HTTP://x.cn/"],
    ["http://", null],
    ["https://例子.中国/路径", "https://例子.中国/路径"],
    ["httpſ://abc", null],
  ])("link %j", (text, term) => {
    const hits = checkCompliance({ descText: text }, "douyin").hits;
    expect(hits.map((h) => h.term)).toEqual(term === null ? [] : [term]);
  });

  test("a link cut by its limit never ends in half a character", () => {
    const text = "https://" + "a".repeat(249) + "😀tail";
    const [hit] = checkCompliance({ descText: text }, "douyin").hits;
    expect(hit.term).toBe("https://" + "a".repeat(249));
    expect(hit.excerpt).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/);
  });
});

describe("checkCompliance excerpts and platforms", () => {
  test("16 code units either side, cut at the text's ends", () => {
    const text = "a".repeat(20) + "第一" + "b".repeat(20);
    const [hit] = checkCompliance({ descText: text }, "douyin").hits;
    expect(hit.excerpt).toBe("a".repeat(16) + "第一" + "b".repeat(16));
    expect(checkCompliance({ descText: "第一" + "b".repeat(3) }, "douyin").hits[0].excerpt).toBe("第一bbb");
  });

  test("an emoji at the excerpt's edge is left out whole", () => {
    // Both 16-unit cuts fall between the halves of an emoji.
    const text = "xxx😀" + "z".repeat(15) + "第一" + "y".repeat(15) + "😀";
    const [hit] = checkCompliance({ descText: text }, "douyin").hits;
    expect(hit.index).toBe(20);
    expect(hit.excerpt).toBe("z".repeat(15) + "第一" + "y".repeat(15));
  });

  test("other platforms get no hits and no checklist", () => {
    const report = checkCompliance({ title: "最佳 第一 13812345678 https://x" }, "local");
    expect(report).toEqual({ hits: [] });
    expect(checkCompliance({ title: "x" }, "__proto__")).toEqual({ hits: [] });
  });

  test("each of the three platforms gets its checklist", () => {
    expect(checkCompliance({}, "douyin").checklist).toBe(ComplianceRuleSet.checklists.douyin);
    expect(checkCompliance({}, "wechat_channels").checklist).toHaveLength(5);
  });

  test("equal inputs give equal reports", () => {
    const texts = { title: "最佳 微信号: abc_123", descText: "13812345678 https://a.b" };
    expect(checkCompliance(texts, "xiaohongshu")).toEqual(checkCompliance({ ...texts }, "xiaohongshu"));
  });
});

describe("pattern look-behinds checked in code", () => {
  // The patterns as plain ECMAScript expressions with their look-behinds;
  // the checker must find exactly what these find.
  const reference: Record<"phone" | "wechat", RegExp> = {
    phone: /(?<!\d)1[3-9]\d{9}(?!\d)/g,
    wechat:
      /(?:微信(?:号)?|(?<!\w)(?:wechat|vx|weixin)(?=\s{0,3}[:：-]|\s{1,3}[a-z][\w-]{0,17}[\d_-]))[\s:：-]{0,6}[a-z][\w-]{5,19}(?![\w-])/gi,
  };
  const alphabet = [..."13890abcdexvwhintVXW_-:： \t微信号", "\u017f", "\u212a"];
  const texts = fc.array(fc.constantFrom(...alphabet), { maxLength: 40 }).map((chars) => chars.join(""));
  const seeded = fc.oneof(
    texts,
    fc.tuple(texts, fc.constantFrom("vx ab12_c", "wechat:abcdef", "微信号 abcdef1", "13812345678"), texts).map(
      ([a, b, c]) => a + b + c,
    ),
  );

  test.each(["phone", "wechat"] as const)("%s agrees with the expression", (id) => {
    fc.assert(
      fc.property(seeded, (text) => {
        const expected = [...text.matchAll(reference[id])].map((m) => ({ index: m.index, term: m[0] }));
        expect(patternMatches(text, id)).toEqual(expected);
      }),
      { numRuns: 3000 },
    );
  });
});

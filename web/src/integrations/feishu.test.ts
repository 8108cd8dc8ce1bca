import shared from "@config/marrowlake.json";
import { makeAsset, makeMetrics } from "../core/testing/fakeCore";
import { FeishuRecordBuilder, aggregateBenchmarkAuthors, cutUtf16, parseFeishuLink } from "./feishu";
import type { FeishuRecordInput } from "./feishu";
import type { AnalysisDocument, AssetDocument, DetailComment, OcrBlock, VersionDocument } from "./types";

const asset = (over: Partial<AssetDocument> = {}): AssetDocument =>
  makeAsset({
    id: "a1",
    collectionId: "c1",
    platform: "douyin",
    workId: "w1",
    contentType: "video",
    sourceScene: "search",
    url: "https://www.douyin.com/video/w1",
    authorId: "u1",
    authorName: "博主",
    title: "日常分享",
    descText: "今天天气不错",
    tags: ["#旅行", "##美食", "生活"],
    metrics: makeMetrics({ likes: 10, comments: 2, shares: 1, likeToFansRatio: 0.5, collectToLikeRatio: 0.125 }),
    createdAt: "2025-01-01T00:00:00Z",
    updatedAt: "2025-01-02T00:00:00Z",
    ...over,
  });

/** A document from a damaged or older library: keys hold values the core's shape does not allow. */
const damaged = <T>(document: T, values: Record<string, unknown>): T => ({ ...document, ...values }) as T;

const version = (versionNo: number, kind: VersionDocument["kind"], fullText: string, engineName = "engine"): VersionDocument => ({
  id: "v" + versionNo,
  assetId: "a1",
  versionNo,
  parentVersionId: null,
  kind,
  engineName,
  fullText,
  createdAt: "2025-01-01T00:00:00Z",
  segments: [],
});

const analysis = (kind: AnalysisDocument["kind"], content: string): AnalysisDocument => ({ id: kind + ":" + content, kind, content });

const ocr = (frameIndex: number, timestampMs: number, text: string): OcrBlock => ({ frameIndex, timestampMs, imagePath: "", text });

const input = (over: Partial<FeishuRecordInput> = {}): FeishuRecordInput => ({
  asset: asset(),
  collectionName: "项目A",
  versions: [],
  ocr: [],
  ...over,
});

describe("FeishuRecordBuilder asset record", () => {
  test("a bare asset: columns in order, empty parts, conclusion only", () => {
    const item = FeishuRecordBuilder(input());
    expect(item.syncKey).toBe("douyin:w1");
    expect(item.assetFields).toEqual({
      唯一键: "douyin:w1",
      来源平台: "抖音",
      内容形态: "视频",
      采集来源: "列表",
      工作流状态: "待精修",
      合规等级: "绿",
      项目集: "项目A",
      作品标题: "日常分享",
      博主昵称: "博主",
      作品链接: "https://www.douyin.com/video/w1",
      点赞数: 10,
      收藏数: 0,
      评论数: 2,
      分享数: 1,
      藏赞比: "13%",
      作品正文: "今天天气不错",
      原话题标签: "#旅行 #美食 #生活",
      "原始逐字稿/OCR": "",
      AI精修与二创稿: "",
      爆款拆解与合规结论: "【合规结论】\n未命中内置官方规则",
      采集时间: "2025-01-01T00:00:00Z",
    });
    expect(Object.keys(item.assetFields)).toHaveLength(21);
    expect(item.comments).toEqual([]);
  });

  test("versions, OCR and analyses fill the three text parts", () => {
    const item = FeishuRecordBuilder(
      input({
        versions: [
          version(1, "machine_raw", "旧转写"),
          version(2, "machine_raw", "新转写"),
          version(3, "manual_edit", "人工稿"),
          version(4, "ai_polished", "润色稿"),
        ],
        ocr: [ocr(0, 0, "字一"), ocr(1, 1, ""), ocr(2, 2, "字二")],
        analyses: [analysis("chapters", "章节一"), analysis("breakdown", "新拆解"), analysis("breakdown", "旧拆解")],
      }),
    );
    expect(item.assetFields["原始逐字稿/OCR"]).toBe("新转写\n\n【画面文字】\n字一\n字二");
    expect(item.assetFields["AI精修与二创稿"]).toBe("润色稿\n\n【章节】\n章节一");
    expect(item.assetFields["爆款拆解与合规结论"]).toBe("【爆款拆解】\n新拆解\n\n【合规结论】\n未命中内置官方规则");
    expect(item.assetFields["工作流状态"]).toBe("已拆解");
  });

  test("a rewrite replaces the edited text and takes part in the compliance check", () => {
    const item = FeishuRecordBuilder(
      input({ versions: [version(1, "manual_edit", "人工稿")], analyses: [analysis("rewrite", "全网第一的好物 加微信")] }),
    );
    expect(item.assetFields["AI精修与二创稿"]).toBe("全网第一的好物 加微信");
    expect(item.assetFields["工作流状态"]).toBe("已二创");
    expect(item.assetFields["合规等级"]).toBe("橙");
    expect(item.assetFields["爆款拆解与合规结论"]).toBe(
      "【合规结论】\n[橙] 第一（抖音开放平台《创作者运营规范》3.1（适用挂载小程序的内容））\n[橙] 微信（抖音开放平台《创作者运营规范》3.3）",
    );
  });

  test.each([
    ["compliance rewrite wins over analyses", [version(1, "ai_polished", "x", "AI 合规改写")], [analysis("rewrite", "r")], "已合规"],
    ["rewrite", [], [analysis("rewrite", "r")], "已二创"],
    ["empty rewrite, chapters", [], [analysis("rewrite", ""), analysis("chapters", "c")], "已拆解"],
    ["comment clusters only", [], [analysis("comment_cluster", "c")], "待精修"],
  ])("workflow status: %s", (_name, versions, analyses, status) => {
    expect(FeishuRecordBuilder(input({ versions, analyses })).assetFields["工作流状态"]).toBe(status);
  });

  test("the compliance level is the most severe hit's, on the asset's platform rules", () => {
    const red = FeishuRecordBuilder(input({ asset: asset({ platform: "xiaohongshu", title: "最佳" }) }));
    expect(red.assetFields["合规等级"]).toBe("红");
    expect(red.assetFields["来源平台"]).toBe("小红书");
    const local = FeishuRecordBuilder(input({ asset: asset({ platform: "local", title: "最近", sourceScene: "local_upload" }) }));
    expect([local.assetFields["合规等级"], local.assetFields["来源平台"], local.assetFields["采集来源"]]).toEqual(["绿", "本地", "导入"]);
    expect(local.assetFields["爆款拆解与合规结论"]).toBe("【合规结论】\n未命中内置官方规则");
  });

  test("the conclusion lists the first six hits", () => {
    const title = "国家级 最高级 最佳 最全 第一 手机号 微信 QQ群";
    const text = String(FeishuRecordBuilder(input({ asset: asset({ title }) })).assetFields["爆款拆解与合规结论"]);
    expect(text.split("\n").slice(1)).toHaveLength(6);
    expect(text.split("\n")[1]).toBe("[红] 国家级（广告法第九条；抖音电商创作者管理总则 4.2.3）");
  });

  test.each([
    [0.125, "13%"],
    [0, "0%"],
    [null, ""],
    [0.005, "1%"],
    [1.5, "150%"],
  ])("collect-to-like ratio %j gives %j", (ratio, text) => {
    const item = FeishuRecordBuilder(input({ asset: asset({ metrics: makeMetrics({ collectToLikeRatio: ratio }) }) }));
    expect(item.assetFields["藏赞比"]).toBe(text);
    expect(item.assetFields["点赞数"]).toBe(0);
  });

  test("missing values take their defaults and unknown identifiers pass through", () => {
    const item = FeishuRecordBuilder({
      asset: damaged(asset({ title: "", authorName: null, url: null }), {
        descText: null,
        tags: null,
        contentType: "live",
        sourceScene: null,
        platform: "kuaishou",
      }),
      collectionName: "",
      versions: [],
      ocr: [],
    });
    expect(item.assetFields).toMatchObject({
      来源平台: "kuaishou",
      内容形态: "live",
      采集来源: "单篇",
      项目集: "c1",
      作品标题: "未命名素材",
      博主昵称: "",
      作品链接: "",
      作品正文: "",
      原话题标签: "",
    });
  });

  test("long texts are cut in UTF-16 units after joining", () => {
    const item = FeishuRecordBuilder(
      input({
        asset: asset({ descText: "文".repeat(6000), title: "题".repeat(600), authorName: "名".repeat(200) }),
        versions: [version(1, "machine_raw", "转".repeat(4990))],
        ocr: [ocr(0, 0, "画面")],
      }),
    );
    expect(item.assetFields["作品正文"]).toBe("文".repeat(5000));
    expect(item.assetFields["作品标题"]).toBe("题".repeat(500));
    expect(item.assetFields["博主昵称"]).toBe("名".repeat(120));
    expect(item.assetFields["原始逐字稿/OCR"]).toBe("转".repeat(4990) + "\n\n【画面文字】\n画");
  });
});

describe("FeishuRecordBuilder comments", () => {
  const comment = (i: number, over: Partial<DetailComment> = {}): DetailComment => ({
    id: "k" + i,
    authorName: "人" + i,
    content: "评" + i,
    likes: 300 - i,
    createdAt: "2025-02-01T00:00:00Z",
    ...over,
  });

  test("the first 100 comments become rows keyed by work and comment", () => {
    const comments = Array.from({ length: 250 }, (_, i) => comment(i));
    const item = FeishuRecordBuilder(input({ comments }));
    expect(item.comments).toHaveLength(100);
    expect(item.comments[99].syncKey).toBe("comment:douyin:w1:k99");
    expect(item.comments[0]).toEqual({
      syncKey: "comment:douyin:w1:k0",
      fields: {
        作品唯一键: "douyin:w1",
        作品标题: "日常分享",
        评论级别: "一级评论",
        评论人昵称: "人0",
        评论内容: "评0",
        点赞数: 300,
        回复数: 0,
        采集时间: "2025-02-01T00:00:00Z",
      },
    });
  });

  test("defaults and limits", () => {
    const item = FeishuRecordBuilder(
      input({
        asset: asset({ title: "" }),
        comments: [
          damaged(comment(0, { likes: -3, authorName: "", createdAt: null }), { content: null }),
          damaged(comment(1, { authorName: "名".repeat(130), content: "评".repeat(2100) }), { likes: null }),
        ],
      }),
    );
    expect(item.comments[0].fields).toMatchObject({
      作品标题: "未命名素材",
      评论人昵称: "匿名用户",
      评论内容: "",
      点赞数: 0,
      采集时间: "2025-01-02T00:00:00Z",
    });
    expect(item.comments[1].fields).toMatchObject({ 点赞数: 0, 评论人昵称: "名".repeat(120), 评论内容: "评".repeat(2000) });
  });
});

describe("cutUtf16", () => {
  test.each([
    ["abc", 5, "abc"],
    ["abcdef", 3, "abc"],
    ["ab😀cd", 3, "ab"], // the cut would fall inside the emoji
    ["ab😀cd", 4, "ab😀"],
    ["😀", 0, ""],
  ])("%j to %i", (text, units, expected) => {
    expect(cutUtf16(text, units)).toBe(expected);
  });

  test("a description of emoji is cut without a broken character", () => {
    const item = FeishuRecordBuilder(input({ asset: asset({ descText: "a" + "😀".repeat(3000) }) }));
    const desc = String(item.assetFields["作品正文"]);
    expect(desc).toHaveLength(4999);
    expect(desc.endsWith("😀")).toBe(true);
  });
});

describe("parseFeishuLink", () => {
  test.each([
    ["abcdefABCD12", { baseToken: "abcdefABCD12" }],
    ["  abcdefABCD12  ", { baseToken: "abcdefABCD12" }],
    ["https://x.feishu.cn/base/bascnAbCdEf123?table=tblAbCdEfGh", { baseToken: "bascnAbCdEf123", tableId: "tblAbCdEfGh" }],
    ["https://x.feishu.cn/base/bascnAbCdEf123?table=xyzAbCdEfGh", { baseToken: "bascnAbCdEf123" }],
    ["https://x.feishu.cn/base/bascnAbCdEf123?table=tbl12345", { baseToken: "bascnAbCdEf123" }],
    ["https://FEISHU.CN:443/wiki/wikcnAbCdEf12#x", { baseToken: "wikcnAbCdEf12" }],
    ["https://a.b.larksuite.com/x/base/short/base/LongEnoughToken1/", { baseToken: "LongEnoughToken1" }],
    ["https://larkoffice.com/base/" + "a".repeat(80), { baseToken: "a".repeat(64) }],
    ["https://x.feishu.cn/base/abc-defghijklmn", null],
    ["https://evil.com/base/bascnAbCdEf123", null],
    ["https://feishu.cn.evil.com/base/bascnAbCdEf123", null],
    ["https://notfeishu.cn/base/bascnAbCdEf123", null],
    ["https://x.feishu.cn:8443/base/bascnAbCdEf123", null],
    ["https://user@x.feishu.cn/base/bascnAbCdEf123", null],
    ["https://:pw@x.feishu.cn/base/bascnAbCdEf123", null],
    ["http://x.feishu.cn/base/bascnAbCdEf123", null],
    ["https://x.feishu.cn/docx/bascnAbCdEf123", null],
    ["abcdefghi", null],
    ["a".repeat(65), null],
    ["", null],
    ["   ", null],
    ["not a url", null],
  ])("%j", (text, expected) => {
    expect(parseFeishuLink(text)).toEqual(expected);
  });

  test("the accepted domains come from the shared configuration", () => {
    expect(shared.feishu.webDomains).toHaveLength(3);
    expect(parseFeishuLink("https://x.example.org/base/bascnAbCdEf123", ["example.org"])).toEqual({
      baseToken: "bascnAbCdEf123",
    });
  });
});

describe("aggregateBenchmarkAuthors", () => {
  const now = Date.parse("2025-03-10T00:00:00Z");
  const work = (id: string, over: Partial<AssetDocument>): AssetDocument =>
    asset({ id, authorId: "", authorName: "", createdAt: "2025-03-09T00:00:00Z", updatedAt: "2025-03-09T00:00:00Z", ...over });

  test("groups by platform and id, or by name without an id", () => {
    const authors = aggregateBenchmarkAuthors(
      [
        work("1", { authorName: "同名", authorId: "id_1", updatedAt: "2025-03-01T00:00:00Z" }),
        work("2", { authorName: "同名", authorId: "id_2" }),
        work("3", { authorName: "  只有名  " }),
        work("4", { authorName: "只有名", platform: "xiaohongshu" }),
        work("5", {}),
        work("6", { platform: "local", authorName: "本地" }),
      ],
      now,
    );
    expect(authors.map((a) => a.key).sort()).toEqual(["douyin:id_1", "douyin:id_2", "douyin:只有名", "xiaohongshu:只有名"]);
  });

  test("computes the author's figures", () => {
    const [a] = aggregateBenchmarkAuthors(
      [
        work("old", { authorId: " u_1 ", authorName: "", createdAt: "2025-02-01T00:00:00Z", updatedAt: "2025-02-01T00:00:00Z", metrics: makeMetrics({ likes: 5, likeToFansRatio: 3 }) }),
        work("new", { authorId: "u_1", authorName: "新名", updatedAt: "2025-03-09T12:00:00Z", metrics: makeMetrics({ likes: 6 }) }),
        work("mid", { authorId: "u_1", authorName: "旧名", createdAt: "", updatedAt: "2025-03-05T00:00:00Z", metrics: makeMetrics({ collectToLikeRatio: 0.5 }) }),
        work("edge", { authorId: "u_1", createdAt: "2025-03-03T00:00:00Z", updatedAt: "2025-03-03T00:00:00Z", metrics: makeMetrics() }),
        work("bad", { authorId: "u_1", createdAt: "not a date", updatedAt: "2025-03-02T00:00:00Z", metrics: makeMetrics() }),
      ],
      now,
    );
    expect(a).toEqual({
      key: "douyin:u_1",
      platform: "douyin",
      authorId: "u_1",
      authorName: "新名",
      totalWorks: 5,
      recent7dWorks: 3,
      avgLikes: 6, // 5.5 rounded up
      viralRate: 0.4,
      latestAt: "2025-03-09T12:00:00Z",
      profileUrl: shared.platforms.douyin.webOrigin + "/user/u_1",
      assetIds: ["new", "mid", "edge", "bad", "old"],
    });
  });

  test("names, likes and profile pages fall back", () => {
    const [a] = aggregateBenchmarkAuthors([work("1", { platform: "xiaohongshu", authorId: "5f1e", metrics: makeMetrics() })], now);
    expect([a.authorName, a.avgLikes, a.profileUrl]).toEqual(["5f1e", null, shared.platforms.xiaohongshu.webOrigin + "/user/profile/5f1e"]);
    const [b] = aggregateBenchmarkAuthors([work("2", { platform: "wechat_channels", authorId: "abc" })], now);
    expect(b.profileUrl).toBeNull();
    const [c] = aggregateBenchmarkAuthors([work("3", { authorId: "a/b" })], now);
    expect(c.profileUrl).toBeNull();
    const [d] = aggregateBenchmarkAuthors([work("4", { authorName: "名" })], now);
    expect([d.authorId, d.profileUrl]).toEqual([null, null]);
  });

  test("sorted by recent works, then all works, then the latest update", () => {
    const authors = aggregateBenchmarkAuthors(
      [
        work("a1", { authorId: "aaa", createdAt: "2024-01-01T00:00:00Z", updatedAt: "2024-01-01T00:00:00Z" }),
        work("a2", { authorId: "aaa", createdAt: "2024-01-01T00:00:00Z", updatedAt: "2024-01-01T00:00:00Z" }),
        work("b1", { authorId: "bbb", updatedAt: "2025-03-01T00:00:00Z" }),
        work("c1", { authorId: "ccc", updatedAt: "2025-03-08T00:00:00Z" }),
        work("d1", { authorId: "ddd", createdAt: "2024-01-01T00:00:00Z", updatedAt: "2024-01-01T00:00:00Z" }),
      ],
      now,
    );
    expect(authors.map((a) => a.authorId)).toEqual(["ccc", "bbb", "aaa", "ddd"]);
  });
});

// @vitest-environment jsdom
import fc from "fast-check";
import builtIn from "@config/rules-manifest.json";
import { buildParsedCapture, findItemList, parseCapture, parseComments, readDomCards } from "./parser";
import type { CaptureEnvelope, PlatformRules, RulesManifest } from "./types";

const rules = (): RulesManifest => structuredClone(builtIn);

function envelope(overrides: Partial<CaptureEnvelope> = {}): CaptureEnvelope {
  return {
    protocolVersion: 1,
    platform: "douyin",
    scene: "like",
    captureLayer: "L1_PASSIVE_INTERCEPT",
    pageUrl: "https://www.douyin.com/user/self?showTab=like",
    ruleVersion: "2026.12.11.1",
    capturedAt: "2026-12-20T08:00:00+00:00",
    rawPayload: null,
    ...overrides,
  };
}

const xhs = (overrides: Partial<CaptureEnvelope> = {}) =>
  envelope({ platform: "xiaohongshu", pageUrl: "https://www.xiaohongshu.com/user/profile/5f1", ...overrides });

const parse = (env: CaptureEnvelope, manifest: RulesManifest = rules()) => buildParsedCapture("cap-1", env, manifest);

const douyinWork = {
  aweme_id: "7301",
  desc: "  好物 #测评[话题]# ",
  create_time: 1_700_000_000,
  author: { sec_uid: "MS4wAuthor", uid: "42", nickname: "小王", follower_count: 200 },
  statistics: { digg_count: 100, comment_count: 5, collect_count: 20, share_count: 3 },
  video: {
    duration: 15_000,
    cover: { url_list: ["http://p3-sign.douyinpic.com/cover.jpeg"] },
    play_addr: { url_list: ["https://v26-web.douyinvod.com/play.mp4"] },
  },
};

describe("intercepted Douyin lists", () => {
  const payload = {
    aweme_list: [
      douyinWork,
      { ...douyinWork, desc: "second copy" },
      { type: 101, cell_room: { room_id: 9 } },
      { aweme_id: 7302 },
      {},
      { aweme_id: "7303", desc: "图文", images: [{ url_list: ["https://p3.douyinpic.com/1.webp"] }, { url_list: ["https://p3.douyinpic.com/2.webp"] }] },
    ],
  };
  const result = parse(envelope({ rawPayload: payload }));

  test("counts: duplicates count, live rooms do not, items without id or title are empty", () => {
    expect(result.total).toBe(5);
    expect(result.emptyRate).toBeCloseTo(2 / 5);
    expect(result.assets.map((asset) => asset.workId)).toEqual(["7301", "7302", "7303"]);
    expect(result.id).toBe("cap-1");
    expect(result.ruleVersion).toBe("2026.12.11.1");
    expect(result.comments).toEqual([]);
  });

  test("a full work document", () => {
    const [work] = result.assets;
    expect(work.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(work).toMatchObject({
      collectionId: "douyin-like",
      collectionName: "抖音 · 喜欢",
      platform: "douyin",
      isPublicWork: true,
      contentType: "video",
      sourceScene: "like",
      captureLayer: "L1_PASSIVE_INTERCEPT",
      url: "https://www.douyin.com/video/7301",
      authorId: "MS4wAuthor",
      authorName: "小王",
      title: "好物 #测评",
      descText: "好物 #测评",
      tags: [],
      coverUrl: "https://p3-sign.douyinpic.com/cover.jpeg",
      publishedAt: "2023-11-14T22:13:20.000Z",
      durationMs: 15_000,
      metrics: { likes: 100, authorFans: 200, collects: 20, comments: 5, shares: 3, likeToFansRatio: 0.5, collectToLikeRatio: 0.2 },
      mediaCandidates: [{ index: 0, url: "https://v26-web.douyinvod.com/play.mp4" }],
      status: "queued",
      contentHash: null,
      createdAt: "2026-12-20T08:00:00+00:00",
      updatedAt: "2026-12-20T08:00:00+00:00",
    });
  });

  test("a work without title or description still yields an asset; an image post is an image note", () => {
    expect(result.assets[1]).toMatchObject({ workId: "7302", title: "", descText: "", authorId: null, authorName: null, coverUrl: null, publishedAt: null });
    expect(result.assets[2]).toMatchObject({
      contentType: "image_note",
      url: "https://www.douyin.com/note/7303",
      coverUrl: "https://p3.douyinpic.com/1.webp",
      mediaCandidates: [
        { index: 0, url: "https://p3.douyinpic.com/1.webp" },
        { index: 1, url: "https://p3.douyinpic.com/2.webp" },
      ],
    });
  });

  test("asset ids are drawn anew at every parse; works and counts stay the same", () => {
    const again = parse(envelope({ rawPayload: payload }));
    expect(again.assets[0].id).not.toBe(result.assets[0].id);
    expect({ ...again, assets: again.assets.map(({ id: _id, ...rest }) => rest) }).toEqual({
      ...result,
      assets: result.assets.map(({ id: _id, ...rest }) => rest),
    });
  });

  test("a cover that stays on plain http is never chosen", () => {
    const work = { aweme_id: "1", desc: "t", video: { cover: { url_list: ["http://cdn.example.net/c.jpg"] } } };
    expect(parse(envelope({ rawPayload: { aweme_list: [work] } })).assets[0].coverUrl).toBeNull();
  });
});

describe("item lists", () => {
  const douyin = rules().platforms.douyin;
  const xhsRules = rules().platforms.xiaohongshu;
  test.each([
    ["a single detail object", { aweme_detail: { aweme_id: "1" } }, douyin, [{ aweme_id: "1" }]],
    ["a list without ids falls back", { aweme_list: [{ x: 1 }] }, douyin, [{ x: 1 }]],
    ["a later list with ids wins over the fallback", { aweme_list: [{ x: 1 }], cards: [{ aweme_id: "2" }] }, douyin, [{ aweme_id: "2" }]],
    ["an empty list does not block a later fallback", { aweme_list: [], cards: [{ x: 1 }] }, douyin, [{ x: 1 }]],
    ["no list at all gives one missing item", { other: [] }, douyin, [undefined]],
    ["a map of works keyed by id", { note: { noteDetailMap: { a: { note: { noteId: "a" } }, b: { note: { noteId: "b" } } } } }, xhsRules, [{ note: { noteId: "a" } }, { note: { noteId: "b" } }]],
  ])("%s", (_name, payload, platformRules, expected) => {
    expect(findItemList(payload, platformRules as PlatformRules)).toEqual(expected);
  });

  test("no list gives total 1 and empty rate 1", () => {
    expect(parse(envelope({ rawPayload: { status_code: 0 } }))).toMatchObject({ total: 1, emptyRate: 1, assets: [] });
  });
});

describe("single-work pages", () => {
  const items = { aweme_list: [{ aweme_id: "7301", desc: "a" }, { aweme_id: "7302", desc: "b" }] };
  test("only the page's work remains", () => {
    const result = parse(envelope({ scene: "single", pageUrl: "https://www.douyin.com/video/7302", rawPayload: items }));
    expect(result.assets.map((asset) => [asset.workId, asset.collectionName])).toEqual([["7302", "抖音 · 单篇作品"]]);
    expect(result.total).toBe(1);
  });

  test("a page work that is not among the items gives nothing, and no health figure", () => {
    expect(parse(envelope({ scene: "single", pageUrl: "https://www.douyin.com/video/9999", rawPayload: items }))).toMatchObject({ assets: [], total: 0, emptyRate: 0 });
  });

  test("Xiaohongshu: the page's token reaches only the page's own work", () => {
    const page = "https://www.xiaohongshu.com/explore/aaa111?xsec_token=PAGETOKEN1&xsec_source=pc_feed";
    const cards = [
      { href: "/explore/aaa111", title: "own" },
      { href: "/explore/bbb222", title: "other" },
      { href: "https://www.xiaohongshu.com/explore/ccc333?xsec_token=CARDTOKEN1", title: "carries one" },
    ];
    const result = parse(xhs({ scene: "single", captureLayer: "L2_DOM_FALLBACK", pageUrl: page, rawPayload: cards }));
    expect(result.assets.map((asset) => asset.url)).toEqual([
      "https://www.xiaohongshu.com/explore/aaa111?xsec_token=PAGETOKEN1&xsec_source=pc_feed",
      "https://www.xiaohongshu.com/explore/bbb222",
      "https://www.xiaohongshu.com/explore/ccc333?xsec_token=CARDTOKEN1",
    ]);
  });

  test("Xiaohongshu: an item's own token is used, with the page's source on the page's work", () => {
    const page = "https://www.xiaohongshu.com/explore/aaa111?xsec_token=PAGETOKEN1&xsec_source=pc_feed";
    const payload = { data: { items: [{ id: "aaa111", xsec_token: "ITEMTOKEN1", note_card: { display_title: "t", type: "video" } }] } };
    const [asset] = parse(xhs({ scene: "single", pageUrl: page, rawPayload: payload })).assets;
    expect(asset.url).toBe("https://www.xiaohongshu.com/explore/aaa111?xsec_token=ITEMTOKEN1&xsec_source=pc_feed");
  });
});

describe("Xiaohongshu intercepted notes", () => {
  test("note cards: tags, counts texts, image note, cover order", () => {
    const note = {
      id: "64f0a1",
      xsec_token: "TOKENABCDEF",
      note_card: {
        type: "normal",
        display_title: "周末 #露营[话题]#",
        user: { user_id: "u1", nickname: "阿花" },
        interact_info: { liked_count: "1.2万", collected_count: "3000", comment_count: "10+", share_count: "" },
        cover: { url_default: "http://sns-webpic-qc.xhscdn.com/cover" },
        image_list: [{ info_list: [{ url: "https://sns-img.xhscdn.com/1" }] }, { url_default: "https://sns-img.xhscdn.com/2" }],
        tag_list: [{ name: " 露营 " }, { name: "" }, "户外", 5],
        time: "1700000000000",
      },
    };
    const [asset] = parse(xhs({ rawPayload: { data: { items: [note] } } })).assets;
    expect(asset).toMatchObject({
      workId: "64f0a1",
      contentType: "image_note",
      title: "周末 #露营",
      authorId: "u1",
      authorName: "阿花",
      tags: ["露营", "户外"],
      url: "https://www.xiaohongshu.com/explore/64f0a1?xsec_token=TOKENABCDEF",
      coverUrl: "https://sns-webpic-qc.xhscdn.com/cover",
      publishedAt: "2023-11-14T22:13:20.000Z",
      metrics: { likes: 12_000, collects: 3000, comments: 10, shares: null, collectToLikeRatio: 0.25, likeToFansRatio: null },
      mediaCandidates: [
        { index: 0, url: "https://sns-img.xhscdn.com/1" },
        { index: 1, url: "https://sns-img.xhscdn.com/2" },
      ],
    });
  });
});

describe("work URLs from the payload", () => {
  const withUrlPath = () => {
    const manifest = rules();
    (manifest.platforms.douyin.fieldPaths as Record<string, string[]>).url = ["share_url"];
    return manifest;
  };
  test.each([
    ["https://www.douyin.com/video/7301?previous_page=x", "https://www.douyin.com/video/7301?previous_page=x"],
    ["https://www.iesdouyin.com/share/video/7301/", "https://www.iesdouyin.com/share/video/7301/"],
    ["http://www.iesdouyin.com/share/video/7301/", "https://www.douyin.com/video/7301"],
    ["https://evil.example/video/7301", "https://www.douyin.com/video/7301"],
    ["https://www.douyin.com.evil.example/video/7301", "https://www.douyin.com/video/7301"],
    ["javascript:alert(1)", "https://www.douyin.com/video/7301"],
    ["/video/7301", "https://www.douyin.com/video/7301"],
  ])("%s is stored as %s", (shareUrl, expected) => {
    const result = parse(envelope({ rawPayload: { aweme_list: [{ aweme_id: "7301", desc: "t", share_url: shareUrl }] } }), withUrlPath());
    expect(result.assets[0].url).toBe(expected);
  });

  test("work ids are percent-encoded into the canonical URL", () => {
    const manifest = rules();
    const [asset] = parse(xhs({ rawPayload: { data: { items: [{ id: "a b/ü", note_card: { title: "t" } }] } } }), manifest).assets;
    expect(asset.url).toBe("https://www.xiaohongshu.com/explore/a%20b%2F%C3%BC");
  });

  test("a work id with a lone surrogate empties only its own item", () => {
    const result = parse(envelope({ rawPayload: { aweme_list: [{ aweme_id: "7\uD800", desc: "bad" }, { aweme_id: "7301", desc: "ok" }] } }));
    expect(result).toMatchObject({ total: 2, emptyRate: 0.5 });
    expect(result.assets.map((asset) => asset.workId)).toEqual(["7301"]);
  });
});

describe("page markup", () => {
  const markup = `
    <ul>
      <li data-e2e="scroll-list-item">
        <a href="/video/7301?from=list"><img src="//p3.douyinpic.com/c1.jpg" alt="封面一"></a>
        <p>  第一条 #好物[话题]# </p><span>1.2万</span>
      </li>
      <li data-e2e="scroll-list-item">
        <a href="https://www.douyin.com/user/x?modal_id=7302"><img src="data:image/gif;base64,AA" alt="标题在图上" onerror="document.body.setAttribute('data-ran', 'img')"></a>
      </li>
      <li data-e2e="scroll-list-item"><a href="https://evil.example/video/7303"><p>elsewhere</p></a></li>
      <li class="video-card-x"><a href="/note/7304"><p>图文</p></a><script>document.body.setAttribute("data-ran", "script"); document.body.append("x")</script></li>
    </ul>`;

  test("cards are read with the rules' selectors, in document order, each once", () => {
    const doc = new DOMParser().parseFromString(markup, "text/html");
    expect(readDomCards(doc, rules().platforms.douyin)).toEqual([
      { href: "/video/7301?from=list", title: "第一条 #好物[话题]#", image: "//p3.douyinpic.com/c1.jpg", text: expect.stringContaining("1.2万") },
      { href: "https://www.douyin.com/user/x?modal_id=7302", title: "标题在图上", image: "data:image/gif;base64,AA", text: "" },
      { href: "https://evil.example/video/7303", title: "elsewhere", image: "", text: "elsewhere" },
      { href: "/note/7304", title: "图文", image: "", text: expect.stringContaining("图文") },
    ]);
  });

  test("markup becomes assets; nothing in it runs or reaches the live page", async () => {
    const before = document.body.innerHTML;
    const result = parse(envelope({ captureLayer: "L2_DOM_FALLBACK", rawPayload: { html: markup } }));
    await new Promise((resolve) => setTimeout(resolve, 20));
    // Markup run in this window would mark the live body.
    expect(document.body.hasAttribute("data-ran")).toBe(false);
    expect(document.body.innerHTML).toBe(before);
    expect(result.total).toBe(4);
    expect(result.emptyRate).toBe(0.25);
    expect(result.assets.map((asset) => [asset.workId, asset.title, asset.url, asset.contentType, asset.coverUrl])).toEqual([
      ["7301", "第一条 #好物", "https://www.douyin.com/video/7301", "video", "https://p3.douyinpic.com/c1.jpg"],
      ["7302", "标题在图上", "https://www.douyin.com/video/7302", "video", null],
      ["7304", "图文", "https://www.douyin.com/note/7304", "image_note", null],
    ]);
    expect(result.assets[0]).toMatchObject({ captureLayer: "L2_DOM_FALLBACK", mediaCandidates: [], metrics: { likes: null } });
  });

  test("ready-made cards carry counts and author names", () => {
    const cards = { cards: [{ href: "/explore/abc123", title: "t", likes: "2.5w", collects: 7, authorName: " 作者 ", image: "https://sns-img.xhscdn.com/c" }] };
    const [asset] = parse(xhs({ captureLayer: "L2_DOM_FALLBACK", rawPayload: cards })).assets;
    expect(asset).toMatchObject({ authorName: "作者", coverUrl: "https://sns-img.xhscdn.com/c", metrics: { likes: 25_000, collects: 7 } });
  });

  test.each([
    ["an invalid card selector", { cardSelectors: ["li[data-e2e='x'", "p"] }],
    ["an invalid link selector", { linkSelectors: ["a[[["] }],
    ["an empty card selector list", { cardSelectors: [] }],
    ["a missing selector list", { titleSelectors: undefined }],
  ])("%s fails the capture as a rules fault (empty rate 1)", (_name, change) => {
    const manifest = rules();
    Object.assign(manifest.platforms.douyin.l2DomFallback, change);
    expect(parse(envelope({ captureLayer: "L2_DOM_FALLBACK", rawPayload: { html: markup } }), manifest)).toMatchObject({ assets: [], total: 0, emptyRate: 1 });
  });

  test("a DOM payload of another shape is one missing item", () => {
    expect(parse(envelope({ captureLayer: "L2_DOM_FALLBACK", rawPayload: { html: 5 } }))).toMatchObject({ total: 1, emptyRate: 1 });
  });
});

describe("envelope checks", () => {
  const valid = envelope({ rawPayload: { aweme_list: [douyinWork] } });
  const disabled = rules();
  disabled.platforms.douyin.enabled = false;
  test.each([
    ["protocol version 2", { protocolVersion: 2 }],
    ["protocol version as text", { protocolVersion: "1" as unknown as number }],
    ["an unknown platform", { platform: "bilibili" }],
    ["a prototype key as platform", { platform: "__proto__" }],
    ["a page on another host", { pageUrl: "https://evil.example/video/1" }],
    ["a page that is no URL", { pageUrl: "not a url" }],
    ["scene hot_folder", { scene: "hot_folder" }],
    ["layer L3", { captureLayer: "L3_LOCAL_IMPORT" }],
  ])("%s is an invalid source: no items, empty rate 0", (_name, change) => {
    expect(parse({ ...valid, ...change })).toMatchObject({ assets: [], total: 0, emptyRate: 0 });
    expect(() => parseCapture({ ...valid, ...change }, rules(), "c")).toThrow("无效采集来源");
  });

  test("a disabled platform is an invalid source", () => {
    expect(parse(valid, disabled)).toMatchObject({ assets: [], total: 0, emptyRate: 0 });
  });

  test.each([
    ["fieldPaths", (m: RulesManifest) => delete (m.platforms.douyin as Partial<PlatformRules>).fieldPaths],
    ["hosts", (m: RulesManifest) => delete (m.platforms.douyin as Partial<PlatformRules>).hosts],
  ])("a rules entry without %s gives empty rate 1", (_name, damage) => {
    const manifest = rules();
    damage(manifest);
    expect(parse(valid, manifest)).toMatchObject({ assets: [], total: 0, emptyRate: 1 });
  });
});

describe("collections", () => {
  test("creator pages: one collection per author, named after the author", () => {
    const payload = {
      aweme_list: [
        { aweme_id: "1", desc: "a", author: { sec_uid: "S1", nickname: "甲" } },
        { aweme_id: "2", desc: "b", author: { nickname: "乙" } },
        { aweme_id: "3", desc: "c" },
      ],
    };
    const result = parse(envelope({ scene: "creator", rawPayload: payload }));
    expect(result.assets.map((asset) => [asset.collectionId, asset.collectionName])).toEqual([
      ["douyin-creator-S1", "抖音 · 甲"],
      ["douyin-creator-乙", "抖音 · 乙"],
      ["douyin-creator-douyin-creator", "抖音 · 作者主页"],
    ]);
  });

  test.each([
    ["xiaohongshu", "search", "小红书 · 搜索"],
    ["wechat_channels", "collection", "视频号 · 收藏"],
  ])("%s %s is labelled %s", (platform, scene, name) => {
    const manifest = rules();
    manifest.platforms.wechat_channels = { ...structuredClone(builtIn.platforms.douyin), hosts: ["channels.weixin.qq.com"] };
    const page = platform === "wechat_channels" ? "https://channels.weixin.qq.com/web/pages/home" : "https://www.xiaohongshu.com/search_result?keyword=x";
    const payload = platform === "wechat_channels" ? { aweme_list: [{ aweme_id: "9", desc: "t" }] } : { data: { items: [{ id: "n1", note_card: { title: "t" } }] } };
    const [asset] = parse(envelope({ platform, scene, pageUrl: page, rawPayload: payload }), manifest).assets;
    expect(asset.collectionId).toBe(platform + "-" + scene);
    expect(asset.collectionName).toBe(name);
  });
});

describe("comments", () => {
  const reply = (id: string, extra: object = {}) => ({ cid: id, text: "reply " + id, ...extra });

  test("intercepted comment lists with replies; the capture has no assets", () => {
    const payload = {
      comments: [
        {
          cid: "c1",
          text: "好看 #穿搭[话题]#",
          aweme_id: "7301",
          user: { nickname: "路人" },
          digg_count: "1.1万",
          create_time: 1_700_000_000,
          reply_comment: [reply("r1"), reply("r2", { user_info: { nick_name: "回复者" } })],
        },
        { cid: "c2", text: "", reply_comment: [reply("r3")] },
        { cid: "c1", text: "repeat" },
        { id: 77, content: "no work given", like_count: -5 },
        "not a comment",
      ],
    };
    const result = parse(envelope({ pageUrl: "https://www.douyin.com/video/7399", rawPayload: payload }));
    expect(result).toMatchObject({ assets: [], total: 0, emptyRate: 0 });
    expect(result.comments).toEqual([
      { id: "c1", workId: "7301", authorName: "路人", content: "好看 #穿搭", likes: 11_000, createdAt: "2023-11-14T22:13:20.000Z" },
      { id: "r1", workId: "7301", authorName: "匿名用户", content: "reply r1", likes: 0, createdAt: null },
      { id: "r2", workId: "7301", authorName: "回复者", content: "reply r2", likes: 0, createdAt: null },
      { id: "77", workId: "7399", authorName: "匿名用户", content: "no work given", likes: 0, createdAt: null },
    ]);
  });

  test.each([
    ["comments null", { comments: null }, true, []],
    ["data.comments with the note id as parent", { data: { note_id: "n9", comments: [{ id: "c", content: "x" }] } }, true, [["c", "n9"]]],
    ["data.comments null", { data: { comments: null } }, true, []],
    ["an inherited comments key does not count", Object.create({ comments: [] }), false, []],
    ["another payload", { aweme_list: [] }, false, []],
    ["a list payload", [{ comments: [] }], false, []],
  ])("%s", (_name, payload, recognized, comments) => {
    const result = parseComments(envelope({ rawPayload: payload }));
    expect(result.recognized).toBe(recognized);
    expect(result.comments.map((comment) => [comment.id, comment.workId])).toEqual(comments);
  });

  test("a note-detail map yields both its notes and their comments", () => {
    const payload = {
      note: {
        noteDetailMap: {
          n1: { note: { noteId: "n1", title: "标题" }, comments: { list: [{ id: "c1", content: "评论", sub_comments: [{ id: "c2", content: "回复" }] }] } },
        },
      },
    };
    const result = parse(xhs({ scene: "single", pageUrl: "https://www.xiaohongshu.com/explore/n1", rawPayload: payload }));
    expect(result.assets.map((asset) => asset.workId)).toEqual(["n1"]);
    expect(result.total).toBe(1);
    expect(result.comments.map((comment) => [comment.id, comment.workId])).toEqual([
      ["c1", "n1"],
      ["c2", "n1"],
    ]);
  });

  test("DOM comments: only the first 50 entries are read, even when some are dropped", () => {
    const domComments = Array.from({ length: 60 }, (_, i) => (i === 3 ? { id: "x", content: "" } : { id: "d" + i, content: "c" + i, likes: "12" }));
    const result = parse(envelope({ captureLayer: "L2_DOM_FALLBACK", pageUrl: "https://www.douyin.com/video/7301", rawPayload: { domComments, html: "<li data-e2e='scroll-list-item'></li>" } }));
    expect(result).toMatchObject({ assets: [], total: 0, emptyRate: 0 });
    expect(result.comments).toHaveLength(49);
    expect(result.comments[0]).toEqual({ id: "d0", workId: "7301", authorName: "匿名用户", content: "c0", likes: 12, createdAt: null });
  });

  test("an empty DOM comment list still makes a comment capture", () => {
    expect(parse(envelope({ captureLayer: "L2_DOM_FALLBACK", rawPayload: { domComments: [], cards: [{ href: "/video/1" }] } }))).toMatchObject({ assets: [], total: 0, emptyRate: 0 });
  });

  test("a deeply nested reply chain neither throws nor loses replies", () => {
    let node: Record<string, unknown> = { cid: "leaf", text: "t" };
    for (let i = 0; i < 20_000; i += 1) node = { cid: "n" + i, text: "t", reply_comment: [node] };
    const result = parseComments(envelope({ pageUrl: "https://www.douyin.com/video/1", rawPayload: { comments: [node] } }));
    expect(result.comments).toHaveLength(20_001);
  });
});

describe("never fails", () => {
  const json = fc.jsonValue({ maxDepth: 5 });
  const layer = fc.constantFrom("L1_PASSIVE_INTERCEPT", "L2_DOM_FALLBACK", "L3_LOCAL_IMPORT");
  const platform = fc.constantFrom("douyin", "xiaohongshu", "local");
  test("buildParsedCapture on arbitrary payloads and envelopes", () => {
    fc.assert(
      fc.property(json, layer, platform, json, (payload, captureLayer, name, junk) => {
        const page = name === "douyin" ? "https://www.douyin.com/video/1" : "https://www.xiaohongshu.com/explore/1";
        const result = parse(envelope({ platform: name, captureLayer, pageUrl: page, rawPayload: payload }));
        expect(result.emptyRate).toBeGreaterThanOrEqual(0);
        expect(result.emptyRate).toBeLessThanOrEqual(1);
        parse(junk as unknown as CaptureEnvelope);
        parse(envelope({ rawPayload: payload }), junk as unknown as RulesManifest);
      }),
      { numRuns: 300 },
    );
  });
});

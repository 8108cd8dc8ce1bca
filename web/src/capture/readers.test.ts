import fc from "fast-check";
import {
  checkXsecSource,
  checkXsecToken,
  codecOf,
  collectMediaCandidates,
  collectVideoCandidates,
  firstValue,
  idTextOf,
  parseCount,
  parseMediaUrl,
  readMetrics,
  readPath,
  splitMedia,
  stripTopicMarks,
  textOf,
  toIsoTime,
  withXsecParams,
  workIdFromUrl,
} from "./readers";
import { xiaohongshuVideoOrigin } from "./settings";
import manifest from "@config/rules-manifest.json";

const douyinRules = manifest.platforms.douyin;
const xhsRules = manifest.platforms.xiaohongshu;

describe("paths", () => {
  const payload = { a: { b: [{ c: 7 }], zero: 0, no: false, blank: "", none: null, list: [] }, "": 1 };
  test.each([
    ["a.b.0.c", 7],
    ["a.zero", 0],
    ["a.no", false],
    ["a.b.1", undefined],
    ["a.b.01", undefined],
    ["a.b.length", undefined],
    ["a..b", undefined],
    ["", undefined],
    ["a.__proto__", undefined],
    ["a.constructor", undefined],
    ["a.b.0.prototype", undefined],
    ["a.toString", undefined],
    ["a.zero.x", undefined],
  ])("readPath %s", (path, expected) => {
    expect(readPath(payload, path)).toBe(expected);
  });

  test("a JSON-parsed __proto__ key is never followed", () => {
    expect(readPath(JSON.parse('{"__proto__":{"x":1}}'), "__proto__.x")).toBeUndefined();
  });

  test("firstValue skips null, empty texts and empty lists but keeps 0 and false", () => {
    expect(firstValue(payload, ["a.none", "a.blank", "a.list", "a.zero", "a.b"])).toBe(0);
    expect(firstValue(payload, ["a.none", "a.no"])).toBe(false);
    expect(firstValue(payload, ["missing", "a.list"])).toBeUndefined();
    expect(firstValue(payload, undefined)).toBeUndefined();
  });
});

describe("texts and ids", () => {
  test.each([
    ["  标题 \n", "标题", "标题"],
    [42, "", "42"],
    [-3, "", "-3"],
    [1.5, "", ""],
    [2 ** 53, "", ""],
    [true, "", ""],
    [{ a: 1 }, "", ""],
    [null, "", ""],
  ])("textOf / idTextOf of %j", (value, text, id) => {
    expect(textOf(value)).toBe(text);
    expect(idTextOf(value)).toBe(id);
  });

  test.each([
    ["#美食[话题]# 今天 #探店[话题]#", "#美食 今天 #探店"],
    ["  #a#b[话题]#  ", "#a#b"],
    ["#[话题]#", "#[话题]#"],
    ["no marks", "no marks"],
  ])("stripTopicMarks %j", (input, expected) => {
    expect(stripTopicMarks(input)).toBe(expected);
  });
});

describe("counts", () => {
  test.each([
    ["1.2万", 12_000],
    ["3亿", 300_000_000],
    ["5k", 5_000],
    ["1,234+", 1_234],
    ["10w+", 100_000],
    ["1.5", 2],
    ["2.5 W", 25_000],
    [" 7 ", 7],
    [0, 0],
    [12, 12],
    [5.5, null],
    [-1, null],
    [2 ** 53, null],
    ["1.2.3", null],
    ["abc", null],
    ["", null],
    ["5万万", null],
    ["-5", null],
    ["99999999999亿", null],
    [null, null],
    [true, null],
  ])("parseCount(%j) = %j", (value, expected) => {
    expect(parseCount(value)).toBe(expected);
  });

  test.each([
    [{ likes: 10, authorFans: 0, collects: 5 }, { likeToFansRatio: null, collectToLikeRatio: 0.5 }],
    [{ likes: 0, authorFans: 10, collects: 5 }, { likeToFansRatio: 0, collectToLikeRatio: null }],
    [{ authorFans: 10, collects: 5 }, { likeToFansRatio: null, collectToLikeRatio: null }],
    [{ likes: "1万", authorFans: "4万", collects: "2500" }, { likeToFansRatio: 0.25, collectToLikeRatio: 0.25 }],
  ])("readMetrics ratios of %j", (fields, ratios) => {
    expect(readMetrics(fields)).toMatchObject(ratios);
  });
});

describe("times (time zone pinned to Asia/Shanghai)", () => {
  const savedZone = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = "Asia/Shanghai";
  });
  afterAll(() => {
    if (savedZone === undefined) delete process.env.TZ;
    else process.env.TZ = savedZone;
  });

  test.each([
    [1_700_000_000, "2023-11-14T22:13:20.000Z"],
    [1_700_000_000_000, "2023-11-14T22:13:20.000Z"],
    ["1700000000", "2023-11-14T22:13:20.000Z"],
    [" 0x10 ", "1970-01-01T00:00:16.000Z"],
    [1_700_000_000_123.9, "2023-11-14T22:13:20.123Z"],
    ["2023-11-14", "2023-11-14T00:00:00.000Z"],
    ["2023-11-14T22:13:20", "2023-11-14T14:13:20.000Z"],
    ["2023-11-14T22:13:20+08:00", "2023-11-14T14:13:20.000Z"],
    [8_640_000_000_000_000, "+275760-09-13T00:00:00.000Z"],
    ["-000001-01-01T00:00:00Z", "-000001-01-01T00:00:00.000Z"],
    [-1, "1969-12-31T23:59:59.000Z"],
    [8_640_000_000_000_001, null],
    ["", null],
    [null, null],
    [undefined, null],
    ["not a date", null],
    ["Infinity", null],
    [{ t: 1 }, null],
  ])("toIsoTime(%j) = %j", (value, expected) => {
    expect(toIsoTime(value)).toBe(expected);
  });
});

describe("media URLs", () => {
  test.each([
    ["http://v3.douyinvod.com/a.mp4", "https://v3.douyinvod.com/a.mp4"],
    ["http://sns-img-bd.xhscdn.net/x", "https://sns-img-bd.xhscdn.net/x"],
    ["http://douyin.com/x", "https://douyin.com/x"],
    ["http://v3.douyinvod.com:8080/a.mp4", "http://v3.douyinvod.com:8080/a.mp4"],
    ["http://evil-douyinvod.com/a.mp4", "http://evil-douyinvod.com/a.mp4"],
    ["http://douyinvod.com.evil.test/a", "http://douyinvod.com.evil.test/a"],
    ["https://user:pw@v3.douyinvod.com/a", null],
    ["javascript:alert(1)", null],
    ["data:image/png;base64,AAAA", null],
    ["ftp://douyinvod.com/a", null],
    ["/relative/path", null],
    ["", null],
  ])("parseMediaUrl(%j)", (value, expected) => {
    expect(parseMediaUrl(value)?.href ?? null).toBe(expected);
  });

  test("relative links resolve against the base; a bad base gives null", () => {
    expect(parseMediaUrl("/video/1", "https://www.douyin.com/user/x")?.href).toBe("https://www.douyin.com/video/1");
    expect(parseMediaUrl("/video/1", "not a url")).toBeNull();
  });

  test.each([
    ["hvc1", "h265"],
    ["HEVC", "h265"],
    ["bytevc1_265", "h265"],
    ["avc1.64001F", "h264"],
    ["H264", "h264"],
    ["av01.0.05M.08", "av1"],
    ["AV1", "av1"],
    ["vp9", undefined],
    [265, undefined],
  ])("codecOf(%j)", (value, expected) => {
    expect(codecOf(value)).toBe(expected);
  });
});

describe("media candidate walk", () => {
  const nest = (levels: number): unknown => (levels === 0 ? "https://p.douyinpic.com/deep.jpg" : { url: nest(levels - 1) });

  test("a URL eight levels down is found, nine levels down is not", () => {
    expect(collectMediaCandidates(nest(8), false)).toHaveLength(1);
    expect(collectMediaCandidates(nest(9), false)).toHaveLength(0);
  });

  test("sizes and codecs are inherited; the outermost value wins; repeats are dropped", () => {
    const value = {
      width: 1080,
      bit_rate: 0,
      video_codec: "avc1",
      play_addr: {
        width: 720,
        height: 1920,
        avg_bitrate: "2k",
        url_list: ["http://v.douyinvod.com/a", "https://v.douyinvod.com/a", "not a url", 5],
        info_list: [{ is_h265: 1, vcodec: "avc1", url: "https://v.douyinvod.com/b" }],
      },
      ignored: "https://v.douyinvod.com/never",
    };
    expect(collectMediaCandidates(value, false)).toEqual([
      { index: 0, url: "https://v.douyinvod.com/a", width: 1080, height: 1920, bitrate: 2000, codec: "h264" },
      { index: 0, url: "https://v.douyinvod.com/b", width: 1080, height: 1920, bitrate: 2000, codec: "h265" },
    ]);
  });

  test("per-element indexes number an image list; a given codec starts the walk", () => {
    const images = [{ url_default: "https://sns-img.xhscdn.com/1" }, "https://sns-img.xhscdn.com/2", { url_pre: "https://sns-img.xhscdn.com/1" }];
    expect(collectMediaCandidates(images, true).map((c) => [c.index, c.url])).toEqual([
      [0, "https://sns-img.xhscdn.com/1"],
      [1, "https://sns-img.xhscdn.com/2"],
      [2, "https://sns-img.xhscdn.com/1"],
    ]);
    expect(collectMediaCandidates("https://x.xhscdn.com/v", false, "av1")).toEqual([{ index: 0, url: "https://x.xhscdn.com/v", codec: "av1" }]);
  });

  test("Douyin video paths: bit-rate ladders with codec flags, and play_addr_265 marked h265", () => {
    const item = {
      aweme_info: {
        video: {
          bit_rate: [
            { bit_rate: 1_500_000, is_h265: 1, play_addr: { width: 1080, height: 1920, url_list: ["https://v26.douyinvod.com/hd"] } },
            { bit_rate: 800_000, is_h265: 0, play_addr: { url_list: ["https://v26.douyinvod.com/sd"] } },
          ],
          play_addr_265: { url_list: ["https://v26.douyinvod.com/265", "https://v26.douyinvod.com/hd"] },
          download_addr: { url_list: ["https://v26.douyinvod.com/dl"] },
        },
      },
    };
    expect(collectVideoCandidates(item, douyinRules.fieldPaths.videoCandidates)).toEqual([
      { index: 0, url: "https://v26.douyinvod.com/hd", width: 1080, height: 1920, bitrate: 1_500_000, codec: "h265" },
      { index: 0, url: "https://v26.douyinvod.com/sd", bitrate: 800_000 },
      { index: 0, url: "https://v26.douyinvod.com/265", codec: "h265" },
      { index: 0, url: "https://v26.douyinvod.com/dl" },
    ]);
  });

  test("Xiaohongshu stream paths carry their codec in the path", () => {
    const item = {
      note: {
        video: {
          media: {
            stream: {
              h265: [{ master_url: "https://sns-video-bd.xhscdn.com/b", backup_urls: ["https://sns-video-hw.xhscdn.com/b"] }],
              h264: [{ master_url: "https://sns-video-bd.xhscdn.com/a", video_bitrate: 900 }],
            },
          },
        },
      },
    };
    expect(collectVideoCandidates(item, xhsRules.fieldPaths.videoCandidates).map((c) => [c.url, c.codec])).toEqual([
      ["https://sns-video-bd.xhscdn.com/a", "h264"],
      ["https://sns-video-bd.xhscdn.com/b", "h265"],
      ["https://sns-video-hw.xhscdn.com/b", "h265"],
    ]);
  });

  test.each([
    ["/pre_post/1040g0cg31abc", [{ index: 0, url: xiaohongshuVideoOrigin + "/pre_post/1040g0cg31abc" }]],
    ["//spectrum/abc_def-1.mp4", [{ index: 0, url: xiaohongshuVideoOrigin + "/spectrum/abc_def-1.mp4" }]],
    ["abc", []],
    ["a/../../etc", []],
    ["_abcdef", []],
    ["abc?x=1", []],
    ["a".repeat(257), []],
  ])("origin video key %j", (key, expected) => {
    expect(collectVideoCandidates({ note: { video: { consumer: { originVideoKey: key } } } }, xhsRules.fieldPaths.videoCandidates)).toEqual(expected);
  });

  test.each([
    [{ contentType: "normal" }, true],
    [{ contentType: "video", imageCandidates: ["https://x.xhscdn.com/1"] }, false],
    [{ imageCandidates: ["https://x.xhscdn.com/1"] }, true],
    [{ imageCandidates: ["https://x.xhscdn.com/1"], videoCandidates: "https://x.xhscdn.com/v" }, false],
    [{}, false],
  ])("splitMedia %j is an image note: %s", (fields, imageNote) => {
    const media = splitMedia(fields);
    expect(media.isImageNote).toBe(imageNote);
    expect(media.mediaCandidates).toBe(imageNote ? media.images : media.videos);
  });
});

describe("work links", () => {
  const url = (text: string) => new URL(text);
  test.each([
    ["https://www.douyin.com/video/7301234567890", "douyin", "7301234567890", "https://www.douyin.com/video/7301234567890"],
    ["https://www.douyin.com/note/7301/?from=x#top", "douyin", "7301", "https://www.douyin.com/note/7301/"],
    ["https://www.douyin.com/user/MS4w?modal_id=7302", "douyin", "7302", undefined],
    ["https://www.douyin.com/video/7301?modal_id=7302", "douyin", "7302", undefined],
    ["https://www.douyin.com/video/7301?modal_id=abc", "douyin", "7301", "https://www.douyin.com/video/7301"],
    ["https://www.douyin.com/video/73/01", "douyin", undefined, undefined],
    ["https://www.xiaohongshu.com/explore/64a1b2c3d4e5f6?xsec_token=ABCDEFGH12%3D&xsec_source=pc_feed&x=1", "xiaohongshu", "64a1b2c3d4e5f6", "https://www.xiaohongshu.com/explore/64a1b2c3d4e5f6?xsec_token=ABCDEFGH12%3D&xsec_source=pc_feed"],
    ["https://www.xiaohongshu.com/discovery/item/64a1?xsec_token=short", "xiaohongshu", "64a1", "https://www.xiaohongshu.com/discovery/item/64a1"],
    ["https://www.xiaohongshu.com/search_result/64a1?xsec_token=ABCDEFGH12&xsec_source=bad%20source", "xiaohongshu", "64a1", "https://www.xiaohongshu.com/search_result/64a1?xsec_token=ABCDEFGH12"],
    ["https://www.xiaohongshu.com/user/profile/5f", "xiaohongshu", undefined, undefined],
    ["https://channels.weixin.qq.com/video/1", "wechat_channels", undefined, undefined],
  ])("workIdFromUrl %s", (link, platform, workId, canonicalUrl) => {
    expect(workIdFromUrl(url(link), platform)).toEqual({ ...(workId && { workId }), ...(canonicalUrl && { canonicalUrl }) });
  });

  test("access parameters replace existing pairs and are form-encoded", () => {
    expect(withXsecParams("https://www.xiaohongshu.com/explore/1?xsec_token=old&xsec_token=older&a=b c", "AB+/=-_x", "pc_search")).toBe(
      "https://www.xiaohongshu.com/explore/1?xsec_token=AB%2B%2F%3D-_x&a=b+c&xsec_source=pc_search",
    );
    expect(withXsecParams("https://www.xiaohongshu.com/explore/1", "ABCDEFGH", "")).toBe("https://www.xiaohongshu.com/explore/1?xsec_token=ABCDEFGH");
    expect(withXsecParams("/explore/1", "ABCDEFGH", "")).toBeNull();
  });

  test.each([
    ["ABCDEFGH", "ABCDEFGH", "ABCDEFGH"],
    ["  AB_+/=-9  ", "AB_+/=-9", ""],
    ["  AB_-9  ", "", "AB_-9"],
    ["short", "", "short"],
    ["a".repeat(257), "", ""],
    ["a".repeat(64), "a".repeat(64), "a".repeat(64)],
    ["a".repeat(65), "a".repeat(65), ""],
    ["has space", "", ""],
    ["tok&en=x", "", ""],
    [12345678, "", ""],
  ])("checkXsecToken / checkXsecSource %j", (value, token, source) => {
    expect(checkXsecToken(value)).toBe(token);
    expect(checkXsecSource(value)).toBe(source);
  });
});

describe("no reader throws on arbitrary JSON", () => {
  const json = fc.jsonValue({ maxDepth: 6 });
  const pathish = fc.oneof(fc.string(), fc.constantFrom("a.b", "0", "__proto__", "url_list.0", "note.video.media.stream.h264"));
  test("property", () => {
    fc.assert(
      fc.property(json, json, pathish, fc.boolean(), (value, other, path, flag) => {
        readPath(value, path);
        firstValue(value, [path, other]);
        firstValue(value, other);
        textOf(value);
        idTextOf(value);
        parseCount(value);
        toIsoTime(value);
        stripTopicMarks(value);
        parseMediaUrl(value, typeof other === "string" ? other : undefined);
        codecOf(value);
        collectMediaCandidates(value, flag);
        collectVideoCandidates(value, other);
        collectVideoCandidates(value, douyinRules.fieldPaths.videoCandidates);
        const fields = typeof value === "object" && value !== null && !Array.isArray(value) ? value : { likes: value };
        readMetrics(fields);
        splitMedia(fields);
        workIdFromUrl(parseMediaUrl(value), path);
        checkXsecToken(value);
        checkXsecSource(value);
      }),
      { numRuns: 500 },
    );
  });
});

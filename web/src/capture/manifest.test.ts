import manifest from "@config/rules-manifest.json";
import shared from "@config/marrowlake.json";
import type { RulesManifest } from "./types";
import { mediaHostSuffixes } from "./settings";

// The core compiles the same two files in; these checks keep them in step.
describe("built-in rules manifest", () => {
  const typed: RulesManifest = manifest;

  test("identity", () => {
    expect(typed.schemaVersion).toBe(1);
    expect(typed.ruleVersion).toBe("2026.12.11.1");
    expect(typed.publishedAt).toBe("2026-12-11T04:30:00Z");
    expect(Object.keys(typed.platforms).sort()).toEqual(["douyin", "xiaohongshu"]);
  });

  test.each(["douyin", "xiaohongshu"] as const)("%s hosts equal the shared host lists", (platform) => {
    const rules = typed.platforms[platform];
    expect(rules.enabled).toBe(true);
    expect(rules.minDesktopVersion).toBe("1.0.0");
    expect(rules.hosts).toEqual(shared.platforms[platform].pageHosts);
    expect(rules.mediaHosts).toEqual(shared.platforms[platform].mediaHostSuffixes);
  });

  test("the media suffixes the readers upgrade are both platforms' media hosts", () => {
    const union = [...typed.platforms.douyin.mediaHosts, ...typed.platforms.xiaohongshu.mediaHosts];
    expect([...mediaHostSuffixes]).toEqual(union);
    expect(new Set(union).size).toBe(16);
  });

  test.each([
    ["douyin", 4, 13, 31, 10, 15],
    ["xiaohongshu", 4, 3, 15, 3, 9],
  ] as const)("%s list sizes", (platform, hosts, mediaHosts, patterns, listPaths, videoPaths) => {
    const rules = typed.platforms[platform];
    expect([rules.hosts.length, rules.mediaHosts.length, rules.l1InterceptUrlPatterns.length, rules.listPaths.length]).toEqual([
      hosts,
      mediaHosts,
      patterns,
      listPaths,
    ]);
    expect(rules.fieldPaths.videoCandidates).toHaveLength(videoPaths);
  });

  test("only Xiaohongshu has tags, content type and access-token paths", () => {
    for (const key of ["tags", "contentType", "xsecToken"]) {
      expect(typed.platforms.douyin.fieldPaths).not.toHaveProperty(key);
      expect(typed.platforms.xiaohongshu.fieldPaths).toHaveProperty(key);
    }
  });
});

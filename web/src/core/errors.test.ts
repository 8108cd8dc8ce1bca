import { sharedConfig } from "../config";
import { friendlyError } from "./errors";

const scope = "云端请求地址不在安装包允许范围，请确认安装的是正式云端版客户端";
const network = "连接失败或超时，请检查网络后重试";

test.each([
  ["a Chinese message behind two type prefixes", "Error: TypeError: 素材不存在", "素材不存在"],
  ["prefixes after each separator", "甲 · Error: 乙 / RangeError: 丙", "甲 · 乙 / 丙"],
  ["an empty text", "", ""],
  ["only a prefix", "Error: ", ""],
  ["the plug-in's scope refusal", "url not allowed on the configured scope: https://x.example/", scope],
  ["http then scope further on", "HTTP request outside scope", scope],
  ["an old cloud service", "Invalid polish mode: rewrite", "云端服务尚未升级至 V1.5（暂不支持人设二创/合规改写/评论聚类/分章），请先部署服务端补丁"],
  ["an empty model answer", "Empty model output", "云端模型返回空内容，请稍后重试"],
  ["status 400", "Request failed with status 400", "请求参数无效或超出限制（400），请检查输入内容后重试"],
  ["bad request", "Bad Request", "请求参数无效或超出限制（400），请检查输入内容后重试"],
  ["status 502", "status 502 from gateway", "云端上游模型服务异常（502），请稍后重试"],
  ["upstream", "Upstream model failed", "云端上游模型服务异常（502），请稍后重试"],
  ["status 503", "HTTP 503", "云端服务暂时不可用（503），请稍后重试"],
  ["a failed fetch", "TypeError: Failed to fetch", network],
  ["a time-out", "operation timed out", network],
  ["refused", "ECONNREFUSED 127.0.0.1", network],
  ["status 403", "status 403", "访问被拒绝，请检查权限"],
  ["permission", "Permission denied", "访问被拒绝，请检查权限"],
])("%s", (_name, input, expected) => {
  expect(friendlyError(input)).toBe(expected);
});

test("a number joined to other characters is no status", () => {
  expect(friendlyError("code E4001")).toBe("操作未完成（code E4001），请检查设置后重试");
  expect(friendlyError("id_502")).toBe("操作未完成（id_502），请检查设置后重试");
});

test("credentials and long tokens never reach the user", () => {
  expect(friendlyError("bad token=abc123 here")).toBe("操作未完成（bad [redacted] here），请检查设置后重试");
  expect(friendlyError('api_key: "s3cr3t"')).toBe("操作未完成（[redacted]），请检查设置后重试");
  expect(friendlyError("Authorization: Bearer abc.def")).toBe("操作未完成（[redacted]），请检查设置后重试");
  expect(friendlyError("id QUJDREVGR0hJSktMTU5PUFFSU1RVVg== failed")).toBe(
    "操作未完成（id […]== failed），请检查设置后重试",
  );
});

test("an unmapped English text is cut to 48 characters, whitespace folded", () => {
  const long = "Something odd happened\n\n  " + "x y ".repeat(30);
  const shown = friendlyError(long);
  const inner = shown.slice("操作未完成（".length, -"），请检查设置后重试".length);
  expect(inner).toBe(("Something odd happened " + "x y ".repeat(30)).slice(0, 48).trim());
  expect(Array.from(inner).length).toBeLessThanOrEqual(48);
});

test("an error object is read with its type and message", () => {
  expect(friendlyError(new TypeError("Failed to fetch"))).toBe(network);
  expect(friendlyError(new Error("素材不存在"))).toBe("素材不存在");
  expect(friendlyError(null)).toBe("");
});

test("a text made only of a credential leaves the generic message", () => {
  expect(friendlyError("Error: [redacted]")).toBe("操作未完成（[redacted]），请检查设置后重试");
  expect(friendlyError("   \n ")).toBe("");
});

describe("a failed exchange of the native side, of each kind, reads as a network failure, never cut", () => {
  const { _note: _, ...kinds } = sharedConfig.networkFailures;
  test("every kind has its text", () => {
    expect(Object.keys(kinds).sort()).toEqual(["connect", "lost", "resolve", "timedOut", "tls"]);
  });
  // The shell's plug-in (the cloud) prefixes its texts; the core's own
  // exchanges (the update check, Feishu) give them as they are.
  test.each(Object.entries(kinds))("%s", (_kind, text) => {
    for (const host of ["api.marrowlake.example", "releases.marrowlake.example", "open.feishu.cn"]) {
      expect(friendlyError("error sending request: " + text + ": " + host)).toBe(network);
      expect(friendlyError(text + ": " + host)).toBe(network);
    }
  });
});

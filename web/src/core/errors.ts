// What the user reads when something fails: Chinese texts pass unchanged,
// English ones are mapped to a known message or shown short and scrubbed.

const wordChar = "[\\p{L}\\p{N}_]";
// "Error:", "TypeError:" … at the start and after each " · " or " / ".
const typePrefixes = new RegExp("(^| · | / )(?:" + wordChar + "*Error:\\s*)+", "gu");
const cjk = /[\u3400-\u9fff]/;

/** A number that stands alone, not joined to letters, digits or "_". */
function standalone(digits: string): RegExp {
  return new RegExp("(?:^|[^\\p{L}\\p{N}_])" + digits + "(?![\\p{L}\\p{N}_])", "u");
}

const mappings: [RegExp[], string][] = [
  [
    [/url not allowed/i, /not allowed on the configured scope/i, /http[\s\S]*scope/i],
    "云端请求地址不在安装包允许范围，请确认安装的是正式云端版客户端",
  ],
  [
    [/invalid polish mode/i],
    "云端服务尚未升级至 V1.5（暂不支持人设二创/合规改写/评论聚类/分章），请先部署服务端补丁",
  ],
  [[/empty model/i], "云端模型返回空内容，请稍后重试"],
  [[standalone("400"), /bad request/i], "请求参数无效或超出限制（400），请检查输入内容后重试"],
  [[/upstream/i, standalone("502")], "云端上游模型服务异常（502），请稍后重试"],
  [[standalone("503"), /service unavailable/i], "云端服务暂时不可用（503），请稍后重试"],
  [
    [/network|fetch|time ?out|timedout|timed out|connection|connect error|econnrefused|dns/i],
    "连接失败或超时，请检查网络后重试",
  ],
  [[/permission|denied/i, standalone("403")], "访问被拒绝，请检查权限"],
];

const bearer = /bearer\s+\S+/gi;
const credential =
  /(?:authorization|token|api_key|api-key|apikey|key|secret|password|auth)["']?\s*[=:]\s*["']?\S+/gi;
const tokenRun = /[A-Za-z0-9+/_-]{24,}/g;

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  return String(value);
}

export function friendlyError(value: unknown): string {
  const text = asText(value).trim().replace(typePrefixes, "$1").trim();
  if (text === "" || cjk.test(text)) return text;
  for (const [patterns, message] of mappings) {
    if (patterns.some((pattern) => pattern.test(text))) return message;
  }
  const scrubbed = text
    .replace(bearer, "[redacted]")
    .replace(credential, "[redacted]")
    .replace(tokenRun, "[…]")
    .replace(/\s+/g, " ");
  const rest = Array.from(scrubbed).slice(0, 48).join("").trim();
  return rest === "" ? "操作未完成，请检查设置后重试" : "操作未完成（" + rest + "），请检查设置后重试";
}

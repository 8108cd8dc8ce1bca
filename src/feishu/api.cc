/*
 * Makes one JSON request per call with a curl handle of its own and sorts the answer into a reply,
 * a missing record or a thrown failure. fetch_tenant_token goes through https_call without a
 * bearer token and digs the token out of the reply. Nothing is kept between calls, so each
 * fetch_tenant_token is a new request.
 */
#include "feishu/api.h"

#include <limits>

#include "base/config.h"
#include "base/curl_easy.h"
#include "base/error.h"

namespace feishu {
namespace {

using base::Json;

constexpr long kConnectSeconds = 10;
// Covers the whole transfer, connecting included: a connection that took 9 s leaves 11 s for the
// rest.
constexpr long kExchangeSeconds = 20;

}  // namespace

OpenApi OpenApi::builtin() { return {config::text("/feishu/openApiOrigin"), std::nullopt}; }

std::optional<std::int64_t> reply_code(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto code = reply.find("code");
  if (code == reply.end()) return std::nullopt;
  if (code->is_number_integer() && !code->is_number_unsigned()) return code->get<std::int64_t>();
  // The parser stores non-negative numbers as unsigned, so ordinary codes such as 1254043 arrive
  // here. The bound keeps the cast from wrapping: 9223372036854775808 gives no code.
  if (code->is_number_unsigned() && code->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
    return static_cast<std::int64_t>(code->get<std::uint64_t>());
  return std::nullopt;
}

ApiOutcome https_call(const OpenApi& api, std::string_view path, std::string_view method,
                      const std::optional<std::string>& token, const Json& body) {
  const bool put = method == "PUT";
  const std::string url = api.origin + std::string(path);
  const std::string text = base::dump_json(body);
  base::CurlList headers;
  if (token) headers.append("Authorization: Bearer " + *token);
  headers.append("Content-Type: application/json; charset=utf-8");
  base::BodyBuffer reply_body(kMaxApiReply);
  base::CurlEasy curl;  // last: gone before the list it uses
  if (api.ca_pem) curl.trust_only(*api.ca_pem);
  curl.set(CURLOPT_URL, url.c_str());
  curl.set(CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl.set(CURLOPT_TIMEOUT, kExchangeSeconds);
  curl.set(CURLOPT_HTTPHEADER, headers.get());
  // curl keeps only the pointer, so `text` must outlive perform(). This option also makes the
  // request a POST, which is why only PUT has to name its method.
  curl.set(CURLOPT_POSTFIELDS, text.c_str());
  curl.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  if (put) curl.set(CURLOPT_CUSTOMREQUEST, "PUT");
  curl.on_body(reply_body);
  CURLcode rc = curl.perform();
  // Tested before `rc`, so an oversized reply gets its own message even if the transfer reports an
  // error too.
  if (reply_body.too_large) base::fail("飞书响应体过大");
  if (rc != CURLE_OK) base::fail(curl.describe(rc));
  const long status = curl.status();

  Json reply;
  try {
    reply = base::parse_json(reply_body.bytes);
  } catch (const base::Failure&) {
    base::fail("飞书响应解析失败");
  }
  // A reply without a code counts as 0 and leaves the decision to the HTTP status: `{}` with 200
  // is a Reply, with 500 a failure showing code 0.
  const std::int64_t code = reply_code(reply).value_or(0);
  if (put && (status == 404 || code == kRecordNotFound)) return {ApiOutcome::Kind::NotFound, nullptr};
  if (code == kMissingFields) base::fail(kMissingFieldsMessage);
  if (code == 0 && status >= 200 && status <= 299) return {ApiOutcome::Kind::Reply, std::move(reply)};
  base::fail("飞书开放平台请求失败（HTTP " + std::to_string(status) + "，错误码 " + std::to_string(code) + "）");
}

std::string fetch_tenant_token(const OpenApi& api, const Config& config) {
  if (config.app_id.empty() || config.app_secret.empty()) base::fail("请完善飞书 App ID 与 App Secret");
  ApiOutcome outcome = https_call(api, "/open-apis/auth/v3/tenant_access_token/internal", "POST", std::nullopt,
                                  {{"app_id", config.app_id}, {"app_secret", config.app_secret}});
  if (outcome.kind == ApiOutcome::Kind::Reply && outcome.reply.is_object()) {
    auto token = outcome.reply.find("tenant_access_token");
    // An empty token is refused here rather than sent later as a bearer header with nothing in it.
    if (token != outcome.reply.end() && token->is_string() && !token->get_ref<const std::string&>().empty())
      return token->get<std::string>();
  }
  base::fail("获取飞书访问令牌失败");
}

}  // namespace feishu

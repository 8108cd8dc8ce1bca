// The Feishu open API over HTTPS: one JSON request and its reply per call,
// and the tenant access token a sync in HTTPS mode authenticates with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "feishu/config.h"

namespace feishu {

inline constexpr std::size_t kMaxApiReply = 524'288;
// Reply codes both channels read: the record to update is gone; the table
// lacks the standard columns.
inline constexpr std::int64_t kRecordNotFound = 1254043;
inline constexpr std::int64_t kMissingFields = 1254045;
inline constexpr const char* kMissingFieldsMessage =
    "目标飞书数据表缺少标准字段，请点击在当前多维表格中创建标准库或一键新建";

struct ApiOutcome {
  enum class Kind { Reply, NotFound };
  Kind kind = Kind::Reply;
  base::Json reply;  // the parsed reply (Kind::Reply)
};

// Where the open API is reached: the built-in origin with the system's
// certificate authorities; tests name their loopback double and its CA.
struct OpenApi {
  std::string origin;
  std::optional<std::string> ca_pem;
  static OpenApi builtin();
};

// One request (PUT for "PUT", else POST) of the compact JSON body, with the
// bearer token when one is given: no proxy, no redirects, 10 s to connect and
// 20 s in all, a reply of at most 512 KiB. A PUT answered 404 or with code
// 1254043 is NotFound; code 0 with a 2xx status a Reply; everything else a
// failure.
ApiOutcome https_call(const OpenApi& api, std::string_view path, std::string_view method,
                      const std::optional<std::string>& token, const base::Json& body);

// The tenant access token for the configuration's App ID and App Secret.
std::string fetch_tenant_token(const OpenApi& api, const Config& config);

// The integer `code` of a reply when it fits 64 bits.
std::optional<std::int64_t> reply_code(const base::Json& reply);

}  // namespace feishu

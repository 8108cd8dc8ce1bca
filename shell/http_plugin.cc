#include "http_plugin.h"

#include <curl/curl.h>

#include <chrono>

#include "base/crypto.h"
#include "base/curl_easy.h"
#include "base/error.h"
#include "base/text.h"
#include "base/url.h"

namespace shell {

namespace {

constexpr char kScopeRefusal[] = "url not allowed on the configured scope: ";

std::uint64_t rid_of(const base::Json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) base::fail("Invalid request id");
  return args["rid"].get<std::uint64_t>();
}

std::string curl_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (base::curl_api().url_get(url, part, &text, 0) != CURLUE_OK || !text) return "";
  std::string out(text);
  base::curl_api().free(text);
  return out;
}

bool has_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  CURLUcode rc = base::curl_api().url_get(url, part, &text, 0);
  if (text) base::curl_api().free(text);
  return rc == CURLUE_OK;
}

bool token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view text) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// The methods a page may send, as written.
constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};

// The request headers a browser keeps for itself (lower case), besides
// every Proxy- and Sec- header: they choose where the request goes, how it
// is framed on the connection and what the browser vouches for.
constexpr std::string_view kForbiddenHeaders[] = {
    "accept-charset", "accept-encoding", "access-control-request-headers", "access-control-request-method",
    "connection", "content-length", "cookie", "cookie2", "date", "dnt", "expect", "host", "keep-alive", "origin",
    "referer", "set-cookie", "te", "trailer", "transfer-encoding", "upgrade", "via"};

// Headers some servers obey as the request's method.
constexpr std::string_view kMethodOverrides[] = {"x-http-method", "x-http-method-override", "x-method-override"};

bool header_allowed(std::string_view name, std::string_view value) {
  const std::string lower = base::ascii_lower(name);
  if (lower.starts_with("proxy-") || lower.starts_with("sec-") || listed(kForbiddenHeaders, lower)) return false;
  if (!listed(kMethodOverrides, lower)) return true;
  // An override may name only a method the page could send itself.
  for (std::string_view rest = value; !rest.empty();) {
    std::size_t comma = rest.find(',');
    std::string method(base::trim(rest.substr(0, comma)));
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!listed(kMethods, method)) return false;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return true;
}

}  // namespace

struct HttpPlugin::Request {
  ~Request() {
    if (url) base::curl_api().url_cleanup(url);
  }
  std::string href;  // the URL as the page gave it
  CURLU* url = nullptr;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> data;
  long connect_timeout_ms = 0;
  bool with_credential = false;

  std::atomic<bool> cancelled{false};
  std::atomic<bool> sent{false};
  // While a send is under way the request is not idle; otherwise it is idle
  // since `touched` (both under the plug-in's mutex).
  bool sending = false;
  std::chrono::steady_clock::time_point touched = std::chrono::steady_clock::now();
  // The answer, once sent.
  long status = 0;
  std::string status_text;
  std::vector<std::pair<std::string, std::string>> response_headers;
  base::BodyBuffer body{kMaxBody};
  std::size_t body_offset = 0;

  // Keeps the status text and the headers of the last response head.
  bool header(std::string_view line);
};

HttpPlugin::HttpPlugin(HttpPluginOptions options) : options_(std::move(options)) {}

HttpPlugin::~HttpPlugin() = default;

base::Json HttpPlugin::call(const std::string& command, const base::Json& args,
                            const std::vector<ScopeRecord>& scopes, std::string* bytes) {
  if (command == "fetch") return fetch(args, scopes);
  if (command == "fetch_send") return send(rid_of(args));
  if (command == "fetch_read_body") {
    *bytes = read_body(rid_of(args));
    return nullptr;
  }
  if (command == "fetch_cancel" || command == "fetch_cancel_body") {
    cancel(rid_of(args));
    return nullptr;
  }
  base::fail("Command " + command + " not found");
}

std::uint64_t HttpPlugin::fetch(const base::Json& args, const std::vector<ScopeRecord>& scopes) {
  const base::Json* config = args.is_object() && args.contains("clientConfig") ? &args["clientConfig"] : nullptr;
  if (!config || !config->is_object()) base::fail("Missing clientConfig");
  auto request = std::make_shared<Request>();
  if (!config->contains("url") || !(*config)["url"].is_string()) base::fail("Missing url");
  request->href = (*config)["url"].get<std::string>();

  // The page's URL is read the way the page's own URL parser reads it; its
  // serialisation is then parsed once more by curl, and that parsed handle
  // is both what the scope test reads and what curl connects to. Both
  // readings must name the same host, so no parser difference can widen
  // the scope.
  std::optional<base::Url> whatwg = base::parse_url(request->href);
  request->url = base::curl_api().url();
  if (!request->url) throw std::bad_alloc();
  bool parsed = whatwg && whatwg->host_kind == base::Url::HostKind::Domain &&
                base::curl_api().url_set(request->url, CURLUPART_URL, whatwg->href().c_str(), 0) == CURLUE_OK;
  UrlParts parts;
  if (parsed) {
    parts.scheme = curl_part(request->url, CURLUPART_SCHEME);
    parts.host = curl_part(request->url, CURLUPART_HOST);
    parts.has_port = whatwg->port.has_value() ||
                     (has_part(request->url, CURLUPART_PORT) && curl_part(request->url, CURLUPART_PORT) != "443");
    parts.has_userinfo = !whatwg->username.empty() || !whatwg->password.empty() ||
                         has_part(request->url, CURLUPART_USER) || has_part(request->url, CURLUPART_PASSWORD) ||
                         has_part(request->url, CURLUPART_OPTIONS);
    parts.path_and_query = curl_part(request->url, CURLUPART_PATH);
    if (has_part(request->url, CURLUPART_QUERY)) parts.path_and_query += "?" + curl_part(request->url, CURLUPART_QUERY);
    parsed = whatwg->scheme == parts.scheme && whatwg->host && base::ascii_lower(*whatwg->host) == base::ascii_lower(parts.host);
  }
  if (!parsed || !url_in_scopes(parts, scopes)) base::fail(kScopeRefusal + request->href);
  // The fragment never travels.
  base::curl_api().url_set(request->url, CURLUPART_FRAGMENT, nullptr, 0);
  request->with_credential = options_.credential && !options_.credential_host.empty() &&
                             parts.scheme == "https" && base::ascii_lower(parts.host) == options_.credential_host;

  if (config->contains("method") && (*config)["method"].is_string()) {
    request->method = (*config)["method"].get<std::string>();
    if (request->method.empty()) base::fail("Invalid method");
    for (char c : request->method)
      if (!token_char(c)) base::fail("Invalid method");
    if (!listed(kMethods, request->method)) base::fail("Method not allowed: " + request->method);
  }
  if (config->contains("headers") && !(*config)["headers"].is_null()) {
    if (!(*config)["headers"].is_array()) base::fail("Invalid header");
    for (const auto& pair : (*config)["headers"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        base::fail("Invalid header");
      std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
      if (name.empty()) base::fail("Invalid header");
      for (char c : name)
        if (!token_char(c)) base::fail("Invalid header name: " + name);
      for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') base::fail("Invalid header value for " + name);
      if (!header_allowed(name, value)) base::fail("Header not allowed: " + name);
      if (request->with_credential && base::ascii_lower(name) == "authorization") continue;
      request->headers.emplace_back(std::move(name), std::move(value));
    }
  }
  if (config->contains("data") && !(*config)["data"].is_null()) {
    if (!(*config)["data"].is_string()) base::fail("Invalid request body");
    auto decoded = base::base64_decode((*config)["data"].get<std::string>());
    if (!decoded) base::fail("Invalid request body");
    request->data = std::move(*decoded);
  }
  if (config->contains("connectTimeout") && (*config)["connectTimeout"].is_number_unsigned())
    request->connect_timeout_ms = static_cast<long>((*config)["connectTimeout"].get<std::uint64_t>());

  std::lock_guard lock(mutex_);
  drop_idle();
  std::uint64_t rid = next_rid_++;
  requests_[rid] = std::move(request);
  return rid;
}

void HttpPlugin::drop_idle() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(requests_, [&](const auto& entry) {
    const Request& request = *entry.second;
    return !request.sending && now - request.touched > std::chrono::milliseconds(options_.idle_ms);
  });
}

std::shared_ptr<HttpPlugin::Request> HttpPlugin::find(std::uint64_t rid) {
  std::lock_guard lock(mutex_);
  drop_idle();
  auto it = requests_.find(rid);
  if (it == requests_.end()) base::fail("Invalid request id");
  it->second->touched = std::chrono::steady_clock::now();
  return it->second;
}

bool HttpPlugin::Request::header(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 1xx): start the headers afresh.
    response_headers.clear();
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    status_text = second == std::string_view::npos ? "" : std::string(line.substr(second + 1));
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return true;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  response_headers.emplace_back(base::ascii_lower(line.substr(0, colon)), std::string(value));
  return true;
}

namespace {

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpPlugin::Request*>(user)->cancelled.load() ? 1 : 0;
}

}  // namespace

// One exchange of a request with the given "Authorization" value (none
// when empty); the answer's head and body are kept in the request.
HttpPlugin::Outcome HttpPlugin::exchange(Request& request, const std::string& authorization) {
  request.status_text.clear();
  request.response_headers.clear();
  request.body.bytes.clear();

  base::CurlList headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (base::ascii_lower(name) == "content-type") has_content_type = true;
    headers.append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!authorization.empty()) headers.append("Authorization: " + authorization);
  // curl would otherwise label a body as a form and add "Expect: 100-continue".
  if (request.data && !has_content_type) headers.append("Content-Type:");
  headers.append("Expect:");
  base::CurlList connect_to;
  for (const auto& entry : options_.connect_to) connect_to.append(entry);

  base::CurlEasy curl;
  curl.set(CURLOPT_CURLU, request.url);
  curl.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl.set(CURLOPT_NOBODY, 1L);
  if (request.data) {
    curl.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.data->size()));
    curl.set(CURLOPT_POSTFIELDS, request.data->data());
  }
  curl.set(CURLOPT_HTTPHEADER, headers.get());
  if (request.connect_timeout_ms > 0) curl.set(CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl.set(CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
  if (!options_.ca_file.empty()) curl.set(CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!connect_to.empty()) curl.set(CURLOPT_CONNECT_TO, connect_to.get());
  curl.on_body(request.body);
  curl.on_header(request);
  curl.set(CURLOPT_XFERINFOFUNCTION, on_progress);
  curl.set(CURLOPT_XFERINFODATA, static_cast<void*>(&request));
  curl.set(CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl.perform();
  if (rc != CURLE_OK) return {false, 0, curl.describe(rc)};
  return {true, curl.status(), ""};
}

base::Json HttpPlugin::send(std::uint64_t rid) {
  auto request = find(rid);
  if (request->sent.exchange(true)) base::fail("Request already sent");
  {
    std::lock_guard lock(mutex_);
    request->sending = true;
  }
  struct SendEnds {
    HttpPlugin* plugin;
    Request* request;
    ~SendEnds() {
      std::lock_guard lock(plugin->mutex_);
      request->sending = false;
      request->touched = std::chrono::steady_clock::now();
    }
  } send_ends{this, request.get()};

  // A value that could end the header line is never sent.
  auto authorization = [&](bool fresh) {
    std::string value = request->with_credential ? options_.credential(fresh) : "";
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos ? value : "";
  };
  std::string sent = authorization(false);
  Outcome outcome = exchange(*request, sent);
  // The token was replaced or removed in the store since it was read: read
  // it again, and ask once more when there is a new one.
  if (request->with_credential && outcome.status == 401 && !request->cancelled) {
    std::string fresh = authorization(true);
    if (!fresh.empty() && fresh != sent) outcome = exchange(*request, fresh);
  }
  if (!outcome.answered) {
    {
      std::lock_guard lock(mutex_);
      requests_.erase(rid);
    }
    if (request->cancelled) base::fail("Request cancelled");
    if (request->body.too_large) base::fail("Response body too large");
    base::fail("error sending request: " + outcome.failure);
  }
  request->status = outcome.status;
  base::Json headers_out = base::Json::array();
  for (const auto& [name, value] : request->response_headers) headers_out.push_back({name, value});
  return {{"status", request->status},
          {"statusText", request->status_text},
          {"url", request->href},
          {"headers", headers_out},
          {"rid", rid}};
}

std::string HttpPlugin::read_body(std::uint64_t rid) {
  auto request = find(rid);
  if (!request->sent) base::fail("Request not sent");
  if (request->cancelled) base::fail("Request cancelled");
  std::size_t n = std::min(kBodyPiece, request->body.bytes.size() - request->body_offset);
  std::string piece = request->body.bytes.substr(request->body_offset, n);
  request->body_offset += n;
  if (n == 0) {
    std::lock_guard lock(mutex_);
    requests_.erase(rid);
  }
  return piece;
}

void HttpPlugin::cancel(std::uint64_t rid) {
  std::shared_ptr<Request> request;
  {
    std::lock_guard lock(mutex_);
    auto it = requests_.find(rid);
    if (it == requests_.end()) return;
    request = it->second;
    // A send under way keeps its own reference and stops at its next
    // progress call; a request not yet sent or fully read is simply dropped.
    requests_.erase(it);
  }
  request->cancelled = true;
}

}  // namespace shell

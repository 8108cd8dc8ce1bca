// The open-API channel against a loopback TLS double with its own CA: the
// reply mapping, the body cap, the headers, the tenant token, and a sync in
// HTTPS mode that creates and then updates its records.
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "feishu/api.h"
#include "feishu/sync.h"
#include "feishu/feishu_library.h"
#include "support/failure.h"
#include "support/tls_double.h"

namespace {

using base::Json;
using feishu::ApiOutcome;
using testsupport::failure_of;

// Points the HTTPS client at a TLS server on localhost whose answers each test scripts. api()
// gives the client the server's port and CA, answer_with or the test itself sets the script, and
// call sends one fixed record and folds the result into a single string that tables can compare.
// The script is shared between the test and the server's handler under the mutex, and has to be
// set before the first request. Requests the server has seen are read back from it afterwards.
struct OpenApiDouble : testsupport::FeishuLibrary {

  feishu::OpenApi api() const { return {"https://localhost:" + std::to_string(server.port()), pki.ca_pem}; }

  // Answers the next request with this status and body.
  void answer_with(int status, std::string body, std::string headers = {}) {
    std::lock_guard lock(mutex);
    // Copies the strings into the script, which stays in place until replaced and so answers any
    // number of requests alike.
    script = [=](const testsupport::Request&, testsupport::Reply& reply) { reply.answer(status, body, headers); };
  }

  // Gives the failure message, "NotFound", or "Reply " with the JSON. The message is looked at
  // first, because a call that throws leaves outcome as the previous call set it.
  std::string call(const char* method, const std::optional<std::string>& token = std::nullopt) {
    std::string message = failure_of([&] {
      outcome = feishu::https_call(api(), "/open-apis/bitable/v1/apps/x/tables/y/records", method, token,
                                   {{"fields", {{"b", 1}, {"a", "中"}}}});
    });
    if (message != testsupport::kNoFailure) return message;
    return outcome.kind == ApiOutcome::Kind::NotFound ? "NotFound" : "Reply " + base::dump_json(outcome.reply);
  }

  ApiOutcome outcome;
  std::mutex mutex;
  std::function<void(const testsupport::Request&, testsupport::Reply&)> script;
  // Declared before server, which is built from it. Members are destroyed in reverse, so the
  // server goes before the mutex and script its handler uses.
  testsupport::TestPki pki{{"localhost"}};
  testsupport::TlsServer server{pki, [this](const testsupport::Request& request, testsupport::Reply& reply) {
                                  std::function<void(const testsupport::Request&, testsupport::Reply&)> run;
                                  {
                                    // The script is copied under the lock and run outside it, so a
                                    // slow answer does not block a test that sets the next one.
                                    std::lock_guard lock(mutex);
                                    run = script;
                                  }
                                  run(request, reply);
                                }};
};

TEST_F(OpenApiDouble, RepliesMapToOutcomes) {
  std::string big_ok = R"({"code":0,"pad":")";
  // Pads the reply to exactly the cap: 17 bytes of opening, the cap less 19 of padding, and 2 to
  // close. One added space in the last case takes it over.
  big_ok += std::string(feishu::kMaxApiReply - big_ok.size() - 2, 'x') + "\"}";
  struct Case {
    const char* method;
    int status;
    std::string body;
    std::string result;
  };
  // A 404 or code 1254043 means a missing record for PUT, but an error for POST. A body that
  // cannot be parsed outranks the 404. The code "0" as a string passes as success, and so does
  // 1.5, while a 500 fails even with code 0.
  const Case cases[] = {
      {"PUT", 404, R"({"code":0})", "NotFound"},
      {"PUT", 404, "<html>missing</html>", "飞书响应解析失败"},
      {"POST", 404, R"({"code":0})", "飞书开放平台请求失败（HTTP 404，错误码 0）"},
      {"PUT", 200, R"({"code":1254043})", "NotFound"},
      {"POST", 200, R"({"code":1254043})", "飞书开放平台请求失败（HTTP 200，错误码 1254043）"},
      {"POST", 200, R"({"code":"0","data":1})", R"(Reply {"code":"0","data":1})"},
      {"POST", 200, R"({"code":1.5})", R"(Reply {"code":1.5})"},
      {"POST", 400, R"({"code":1254045})", "目标飞书数据表缺少标准字段，请点击在当前多维表格中创建标准库或一键新建"},
      {"POST", 200, R"({"code":-5})", "飞书开放平台请求失败（HTTP 200，错误码 -5）"},
      {"POST", 500, R"({"code":0})", "飞书开放平台请求失败（HTTP 500，错误码 0）"},
      {"POST", 200, big_ok + " ", "飞书响应体过大"},
  };
  for (const auto& c : cases) {
    answer_with(c.status, c.body);
    EXPECT_EQ(call(c.method), c.result) << c.method << " " << c.status << " " << c.body.substr(0, 40);
  }
  answer_with(200, big_ok);
  EXPECT_EQ(call("POST").substr(0, 6), "Reply ");
  // A redirect is not followed.
  answer_with(302, R"({"msg":"moved"})", "Location: https://localhost:1/elsewhere\r\n");
  // The body carries no code, and the message then shows 0.
  EXPECT_EQ(call("POST"), "飞书开放平台请求失败（HTTP 302，错误码 0）");
  // Eleven cases, the reply at the cap and the redirect: one request for each call, so nothing was
  // retried.
  EXPECT_EQ(server.requests().size(), 13u);
}

TEST_F(OpenApiDouble, SendsTheBodyAndTheTokenOnlyWhenGiven) {
  answer_with(200, R"({"code":0})");
  call("PUT");
  call("POST", "t-123");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].line, "PUT /open-apis/bitable/v1/apps/x/tables/y/records HTTP/1.1");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  // Keys arrive sorted although call writes b first, and the Chinese text is sent as UTF-8, not
  // escaped.
  EXPECT_EQ(requests[0].body, R"({"fields":{"a":"中","b":1}})");
  EXPECT_EQ(requests[1].line.substr(0, 5), "POST ");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer t-123");
}

TEST_F(OpenApiDouble, TenantToken) {
  feishu::Config config;
  config.app_id = "cli_a";
  EXPECT_EQ(failure_of([&] { feishu::fetch_tenant_token(api(), config); }), "请完善飞书 App ID 与 App Secret");
  // The missing secret is noticed before anything is sent, which is why the request at index 0
  // below belongs to the later, successful call.
  EXPECT_TRUE(server.requests().empty());
  config.app_secret = "s3cret";
  answer_with(200, R"({"code":0,"tenant_access_token":"t-1","expire":7200})");
  EXPECT_EQ(feishu::fetch_tenant_token(api(), config), "t-1");
  auto request = server.requests().at(0);
  EXPECT_EQ(request.path, "/open-apis/auth/v3/tenant_access_token/internal");
  EXPECT_EQ(request.body, R"({"app_id":"cli_a","app_secret":"s3cret"})");
  EXPECT_FALSE(request.has_header("Authorization"));
  // Code 0 is not enough: an empty token, a number and a missing token give the same failure.
  for (const char* body : {R"({"code":0,"tenant_access_token":""})", R"({"code":0,"tenant_access_token":5})", R"({"code":0})"}) {
    answer_with(200, body);
    EXPECT_EQ(failure_of([&] { feishu::fetch_tenant_token(api(), config); }), "获取飞书访问令牌失败") << body;
  }
  answer_with(400, R"({"code":10014,"msg":"app secret invalid"})");
  EXPECT_EQ(failure_of([&] { feishu::fetch_tenant_token(api(), config); }), "飞书开放平台请求失败（HTTP 400，错误码 10014）");
}

TEST_F(OpenApiDouble, SyncsOverHttpsCreatingThenUpdating) {
  // A small Feishu: records per table, created and updated by path.
  std::map<std::string, Json> records;
  // Counts up and never reuses an id, so a record created again gets a new one.
  int next = 0;
  {
    std::lock_guard lock(mutex);
    // Holds records and next by reference, so no request may arrive after the test body has ended.
    script = [&](const testsupport::Request& request, testsupport::Reply& reply) {
      if (request.path == "/open-apis/auth/v3/tenant_access_token/internal")
        return reply.answer(200, R"({"code":0,"tenant_access_token":"tenant-1"})");
      if (request.header("Authorization") != "Bearer tenant-1") return reply.answer(401, R"({"code":99991663})");
      Json body = base::parse_json(request.body);
      if (request.line.starts_with("PUT ")) {
        // The record id is the last part of the path: ".../records/rec1" gives "rec1".
        std::string id = request.path.substr(request.path.rfind('/') + 1);
        if (!records.count(id)) return reply.answer(404, R"({"code":1254043})");
        records[id] = body["fields"];
        return reply.answer(200, Json{{"code", 0}, {"data", {{"record", {{"record_id", id}}}}}}.dump());
      }
      std::string id = "rec" + std::to_string(++next);
      records[id] = body["fields"];
      reply.answer(200, Json{{"code", 0}, {"data", {{"record", {{"record_id", id}}}}}}.dump());
    };
  }
  run("saveFeishuConfig", {{"mode", "https"},
                           {"baseToken", "bascnAbc123XYZ"},
                           {"assetTableId", "tblAbc123"},
                           {"commentTableId", "tblComments1"},
                           {"appId", "cli_a"},
                           {"appSecret", "s3cret"}});
  Json items = Json::array();
  for (int i = 0; i < 3; ++i) {
    items.push_back({{"syncKey", "douyin:" + std::to_string(i)},
                     {"assetFields", {{"作品标题", "t"}, {"作品正文", std::string(40'000, 'x')}}},
                     {"comments", {{{"syncKey", "comment:" + std::to_string(i)}, {"fields", {{"评论内容", "c"}}}}}}});
  }
  auto sync = [&] { return feishu::sync(app(), {{"items", items}}, api()); };
  EXPECT_EQ(sync(), (Json{{"created", 3}, {"updated", 0}, {"comments", 3}, {"mode", "https"}}));
  // Three assets and three comments, each a record of its own.
  EXPECT_EQ(records.size(), 6u);
  EXPECT_EQ(records["rec1"]["作品正文"].get_ref<const std::string&>().size(), 40'000u);  // never shortened
  records.erase("rec1");  // deleted in Feishu: created again
  // The update of rec1 gets a 404, so that asset is created anew as rec7, the other two are
  // updated, and the comments are not sent again. Five records plus the new one make six.
  EXPECT_EQ(sync(), (Json{{"created", 1}, {"updated", 2}, {"comments", 0}, {"mode", "https"}}));
  EXPECT_EQ(records.size(), 6u);
  EXPECT_EQ(count("SELECT count(*) FROM feishu_sync_log WHERE record_id='rec7'"), 1);
}

// In HTTPS mode a keyring that cannot be reached is named as such, never
// taken for a missing App Secret; a reachable one without the secret still
// asks for it.
TEST_F(OpenApiDouble, AnUnreachableKeyringIsNotAMissingSecret) {
  run("saveFeishuConfig", {{"mode", "https"},
                           {"baseToken", "bascnAbc123XYZ"},
                           {"assetTableId", "tblAbc123"},
                           {"appId", "cli_a"},
                           {"appSecret", "s3cret"}});
  // This test sets no script, so both syncs have to fail before any request goes out.
  const Json items = {{{"syncKey", "douyin:1"}, {"assetFields", Json::object()}}};
  store.unreachable = true;
  EXPECT_EQ(failure("syncFeishu", {{"items", items}}), platform::kKeyringUnreachable);
  store.unreachable = false;
  store.remove();
  EXPECT_EQ(failure("syncFeishu", {{"items", items}}), "请完善飞书 App ID 与 App Secret");
}

}  // namespace

/*
 * Runs the device-code sign-in of lark-cli in two calls and reports the tool's identities.
 * feishu_cli_login_start gets a link and a device code, opens the link and leaves the code in
 * g_pending_device_code; feishu_cli_login_finish takes it out, waits for the tool to confirm and
 * reads the status again. Both hold LOGIN_IN_PROGRESS for their whole run, so a second call
 * meanwhile fails at once. The status functions do not take that flag.
 */
#include "feishu/login.h"

#include <future>
#include <initializer_list>
#include <mutex>

#include "base/error.h"
#include "base/text.h"
#include "feishu/cli.h"
#include "feishu/links.h"
#include "feishu/one_at_a_time.h"

namespace feishu {
namespace {

using base::Json;

constexpr std::size_t kMaxBrand = 32;
constexpr std::size_t kMaxUserName = 64;
constexpr std::size_t kMaxUserCode = 32;
constexpr std::size_t kMaxDeviceCode = 512;

// Guards g_pending_device_code. It is held just for the assignment or the swap, never while the
// tool runs.
std::mutex g_code_mutex;
std::optional<std::string> g_pending_device_code;

constexpr const char* kLoginBusy = "飞书授权正在进行中，请勿重复操作";

const std::string* text_at(const Json& root, std::initializer_list<std::string_view> path) {
  const Json* value = reply_member(root, path);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Either sign is enough: "available" being true, or "status" being "ready". A missing or malformed
// identity counts as not ready.
bool ready(const Json* identity) {
  if (!identity || !identity->is_object()) return false;
  auto available = identity->find("available");
  if (available != identity->end() && available->is_boolean() && available->get<bool>()) return true;
  auto status = identity->find("status");
  return status != identity->end() && status->is_string() && *status == "ready";
}

}  // namespace

Json feishu_cli_status() {
  auto tool = resolve_cli_bin();
  return feishu_cli_status_with(tool ? std::optional<std::string>(cli_bin_str()) : std::nullopt);
}

Json feishu_cli_status_with(const std::optional<std::string>& tool) {
  if (!tool) return {{"installed", false}, {"brand", ""}, {"userReady", false}, {"botReady", false}, {"userName", ""}};
  return read_cli_status(*tool).status;
}

CliStatus read_cli_status(const std::string& tool) {
  // Outside the try, so a failure to run the tool reaches the caller. Only an unreadable reply is
  // swallowed: the empty object then yields brand "feishu", no user name and both identities not
  // ready.
  CliRun run = run_cli(tool, commands::auth_status());
  Json reply = Json::object();
  try {
    reply = cli_reply(run);
  } catch (const base::Failure&) {
  }
  const Json* user = reply_member(reply, {"identities", "user"});
  const Json* bot = reply_member(reply, {"identities", "bot"});
  const std::string* name = user ? text_at(*user, {"userName"}) : nullptr;
  const std::string* brand = text_at(reply, {"brand"});
  Json status = {
      {"installed", true},
      {"brand", brand ? std::string(base::cut_code_points(*brand, kMaxBrand)) : std::string("feishu")},
      {"userReady", run.success && ready(user)},
      {"botReady", run.success && ready(bot)},
      {"userName", name ? std::string(base::cut_code_points(*name, kMaxUserName)) : std::string()},
  };
  return {std::move(status), std::move(run)};
}

Json feishu_cli_login_start(const std::function<void(const std::string&)>& open_link) {
  std::string tool = cli_bin_str();
  OneAtATime guard(LOGIN_IN_PROGRESS, kLoginBusy);
  Json reply = checked_reply(run_cli(tool, commands::login_start()), "发起飞书授权失败，请检查网络或重新安装 lark-cli");

  std::optional<std::string> link;
  for (auto place : {std::initializer_list<std::string_view>{"verification_url"},
                     {"data", "verification_url"},
                     {"verification_uri_complete"},
                     {"verification_uri"},
                     {"verificationUrl"},
                     {"url"},
                     {"data", "verification_uri_complete"},
                     {"data", "verification_uri"}}) {
    const std::string* text = text_at(reply, place);
    if (text && !base::blank(*text)) {
      link = std::string(base::trim(*text));
      break;
    }
  }
  if (!link) base::fail("飞书 CLI 未返回授权链接");
  // Must come before open_link: the link is the tool's output and is opened only after the scheme
  // and domain checks.
  std::string url = valid_feishu_url(*link, "无效飞书授权链接", "未授权的飞书登录域名");

  const std::string* code = nullptr;
  for (auto place : {std::initializer_list<std::string_view>{"device_code"}, {"deviceCode"}, {"data", "device_code"}}) {
    if ((code = text_at(reply, place))) break;
  }
  std::string device_code = code ? std::string(base::trim(*code)) : std::string();
  // The code later becomes an argument of its own after --device-code, where a leading "-" could
  // be read as another option. The limit of 512 counts bytes.
  if (device_code.empty() || device_code.size() > kMaxDeviceCode || device_code.front() == '-' ||
      has_blank_or_control(device_code))
    base::fail("飞书 CLI 未返回有效的设备授权码");

  const std::string* user_code = nullptr;
  for (auto place : {std::initializer_list<std::string_view>{"user_code"}, {"userCode"}, {"data", "user_code"}}) {
    if ((user_code = text_at(reply, place))) break;
  }

  // Opened before the code is kept: if open_link throws, this attempt leaves no code behind for a
  // finish to use.
  open_link(url);
  {
    std::lock_guard lock(g_code_mutex);
    g_pending_device_code = device_code;
  }
  return {{"started", true},
          {"url", url},
          {"userCode", user_code ? std::string(base::cut_code_points(*user_code, kMaxUserCode)) : std::string()}};
}

Json feishu_cli_login_finish() {
  std::string tool = cli_bin_str();
  OneAtATime guard(LOGIN_IN_PROGRESS, kLoginBusy);
  std::optional<std::string> code;
  {
    std::lock_guard lock(g_code_mutex);
    // The swap empties the shared slot, so a code serves for one attempt. After a failure or
    // time-out the user has to start again, and a finish without a start fails below.
    code.swap(g_pending_device_code);
  }
  if (!code) base::fail("请先点击「一键授权飞书」发起登录");

  // The wait runs on a thread of its own; this worker waits for it.
  auto completion = std::async(std::launch::async, [&] { return run_cli(tool, commands::login_finish(*code)); });
  CliRun run;
  try {
    // get() rethrows what run_cli threw on the other thread. A base::Failure keeps its own
    // message; other exceptions become one general message.
    run = completion.get();
  } catch (const base::Failure&) {
    throw;
  } catch (...) {
    base::fail("飞书授权等待线程异常退出");
  }
  bool confirmed = run.success;
  try {
    // A clean exit is not enough: a reply that reports a failure also withdraws the confirmation.
    // If the reply cannot be read, the exit result alone decides.
    if (cli_failed(run, cli_reply(run))) confirmed = false;
  } catch (const base::Failure&) {
  }
  if (!confirmed) fail_cli(run, "飞书登录授权未完成或已取消，请重试");

  LAST_CLI_CHECK.store(0, std::memory_order_relaxed);
  Json status = feishu_cli_status_with(tool);
  // Taken from the fresh status, not from the finished command, so a confirmed login whose user
  // identity is not ready answers authorized false.
  bool authorized = status["userReady"].is_boolean() && status["userReady"].get<bool>();
  return {{"authorized", authorized}, {"status", status}};
}

}  // namespace feishu

// Signing in to lark-cli from the program: the status of its user and bot
// identities, and the two steps of its device-code flow. Only one step runs
// at a time; the device code waits in memory between the two.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "base/json.h"
#include "feishu/cli.h"

namespace feishu {

// True only while a start or a finish runs.
inline std::atomic<bool> LOGIN_IN_PROGRESS{false};

// FeishuCliStatus {installed, brand, userReady, botReady, userName}.
base::Json feishu_cli_status();
base::Json feishu_cli_status_with(const std::optional<std::string>& tool);

// The status read with the tool found, and the run it was read from, for a
// caller that words a failure with what the tool said.
struct CliStatus {
  base::Json status;
  CliRun run;
};
CliStatus read_cli_status(const std::string& tool);

// Asks the tool for a device sign-in, checks the verification link, opens it
// with `open_link` (the program's link gate), keeps the device code and
// answers FeishuLoginStart {started, url, userCode}.
base::Json feishu_cli_login_start(const std::function<void(const std::string&)>& open_link);

// Completes the sign-in with the kept device code (consumed either way) and
// answers FeishuLoginResult {authorized, status}.
base::Json feishu_cli_login_finish();

}  // namespace feishu

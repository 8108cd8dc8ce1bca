// The Feishu command-line tool (`lark-cli`): the one place where it is found,
// started, watched, stopped and its reply read. Callers pass the argument
// list (see commands.h) and interpret the reply themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "feishu/commands.h"

namespace feishu {

inline constexpr std::size_t kMaxCliOutput = 262'144;
inline constexpr std::size_t kMaxCliErrorOutput = 16'384;

// The last availability probe: its result, and its time in whole seconds
// since the epoch (0: never probed, or invalidated by a completed sign-in).
inline std::atomic<bool> CACHED_CLI_OK{false};
inline std::atomic<std::uint64_t> LAST_CLI_CHECK{0};

struct CliRun {
  bool success = false;  // exited with status 0
  std::string output;    // standard output, at most kMaxCliOutput bytes
  std::string errors;    // error output, at most kMaxCliErrorOutput bytes
};

// The tool on PATH (absolute entries only), in ~/.local/bin, then in
// /opt/homebrew/bin and /usr/local/bin: the first executable regular file
// (symbolic links followed). Absent when none is found.
std::optional<std::filesystem::path> resolve_cli_bin();

// The located tool as text (invalid UTF-8 replaced), or the failure
// "未找到飞书 CLI（lark-cli），请先安装飞书官方 CLI 工具".
std::string cli_bin_str();

// Runs the tool with each argument passed as it is, LARK_CLI_NO_PROXY=1, no
// standard input, and the whole process group killed at the time-out
// ("飞书 CLI 执行超时"). A non-zero exit is a result, not a failure, unless
// the tool refused the command line itself (an unknown flag or command, as
// the public tool does with several of ours): that fails with
// "当前 lark-cli 不接受命令行「lark-cli …」（what it said），请切换至 HTTPS 模式",
// the values in the line shown as "…". Fails with
// "未找到飞书 CLI（lark-cli），请先安装登录或切换至 HTTPS 模式" when the tool
// cannot be started.
CliRun run_cli_cmd(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds timeout);

// One of the command lines of commands.h.
CliRun run_cli(const std::string& program, const CliCommand& command);

// Whether the tool is found and answers "--version" within 2 s; a probe
// younger than 30 s is reused, whatever its result.
bool cli_available_cached();

// The tool's reply: the whole output when it is one JSON object, else the
// last of the first 32 embedded objects that holds a known reply key (else
// the last non-empty one, else the last one). Fails with "飞书 CLI 返回格式无效".
base::Json parse_json_output(std::string_view output);

// The reply of a run: its standard output read as above, or, when that is
// blank, its error output, where the tool writes the JSON envelope of a
// failed request. Fails with "飞书 CLI 返回格式无效".
base::Json cli_reply(const CliRun& run);

// What the tool said on its error output, fit to be shown: the `message` of
// its error envelope, else its first non-blank line without a leading
// "Error:"; credentials and long token-like runs masked, white space folded,
// at most 120 characters. Empty when it said nothing.
std::string cli_said(const CliRun& run);

// Fails with `message`, followed by "（lark-cli：…）" with what the tool said
// when it said anything.
[[noreturn]] void fail_cli(const CliRun& run, const std::string& message);

// The reply of a run as cli_reply reads it; when it cannot be read, a failed
// run fails through fail_cli with `failed`, a successful one with
// "飞书 CLI 返回格式无效".
base::Json readable_reply(const CliRun& run, const std::string& failed);

// The same for a step that needs the tool to succeed: a reply with `ok`
// false, or any reply of a failed run, fails through fail_cli with `failed`.
base::Json checked_reply(const CliRun& run, const std::string& failed);

// "（返回键：a,b,data.c）" naming up to 10 plain keys of a reply (its own, then
// those of its `data` object), or "" for none.
std::string top_level_keys_hint(const base::Json& reply);

// Whether a reply counts as failed: a non-zero exit, or `ok` false.
bool cli_failed(const CliRun& run, const base::Json& reply);

}  // namespace feishu

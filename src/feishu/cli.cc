/*
 * Finds the lark-cli executable, runs it within time and output limits, and turns what it wrote
 * into JSON or into a message fit to show. A run yields a CliRun; cli_reply chooses which of its
 * streams to read, parse_json_output finds the object in it, and checked_reply adds the test for
 * success. Failures that quote the tool's error output pass it through fit_to_show first. The
 * availability check keeps its last result in two atomics shared by the whole process.
 */
#include "feishu/cli.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <regex>

#include "base/error.h"
#include "base/process.h"
#include "base/text.h"
#include "feishu/links.h"

namespace feishu {
namespace {

namespace fs = std::filesystem;
using base::Json;

auto constexpr ProbeMaxAge = std::uint64_t{30};
auto constexpr MaxEmbeddedObjects = std::size_t{32};
auto constexpr MaxHintKeys = std::size_t{10};
auto constexpr MaxSaid = std::size_t{120};
// Bounds the text the masks run over, while MaxSaid bounds what is left after masking; the first
// has to be the larger, since masking shortens text.
auto constexpr MaxMasked = std::size_t{512};

// Keys that tell a reply from other JSON mixed into the output. One of them at the top level of an
// object is enough.
constexpr std::array<std::string_view, 11> kReplyKeys{
    "ok",         "data",      "code",     "identities", "verification_url", "verification_uri_complete",
    "base_token", "app_token", "table_id", "tables",     "items",
};

const std::pair<std::string, std::string> kNoProxy{"LARK_CLI_NO_PROXY", "1"};

// The regular-file test matters because directories carry execute bits too. Any one of the three
// bits passes, so this does not prove that the current user may run the file; a failed start is
// handled where the tool is run.
bool executable_file(const fs::path& candidate) {
  if (!candidate.is_absolute()) return false;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::string replace_invalid_utf8(std::string_view bytes) {
  if (base::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // The loop has no step of its own: next_code_point moves `pos` forward through its reference.
  for (std::size_t pos = 0; pos < bytes.size();) base::append_utf8(out, base::next_code_point(bytes, pos));
  return out;
}

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of a negative count wrapped into a huge unsigned one.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Only the exit status counts, so both streams are left uncaptured. A tool that is absent or
// cannot be started is an answer of false, not a failure, which lets the caller store it like any
// other result.
bool probe() {
  auto tool = resolve_cli_bin();
  if (!tool) return false;
  CliCommand command = commands::version_probe();
  base::ProcessSpec child;
  child.program = *tool;
  child.args = command.args;
  child.extra_env = {kNoProxy};
  child.timeout = command.timeout;
  child.capture_stdout = false;
  child.capture_stderr = false;
  try {
    auto result = base::run_process(child);
    return !result.timed_out && result.exited_ok();
  } catch (const base::Failure&) {
    return false;
  }
}

bool has_known_key(const Json& object) {
  return std::any_of(kReplyKeys.begin(), kReplyKeys.end(), [&](std::string_view key) { return object.contains(key); });
}

// The dot is allowed because top_level_keys_hint passes names such as "data.items" through here
// after adding the prefix.
bool plain_key(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// The lines of a text, without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line end adds no empty line, but blank lines inside the text are kept: "a\r\n\nb"
  // gives "a", "" and "b".
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A line the tool wrote, as it may be shown: without the leading "Error:"
// of its command-line errors, with the masks the interface applies to any
// error text it shows (a bearer token, a credential after "=" or ":", a run
// of 24 or more token characters), white space folded, and cut.
std::string fit_to_show(std::string_view line) {
  // The patterns are static so that they are compiled once, on the first call.
  static const std::regex bearer(R"(bearer\s+\S+)", std::regex::icase);
  static const std::regex credential(
      R"((?:authorization|token|api_key|api-key|apikey|key|secret|password|auth)["']?\s*[=:]\s*["']?\S+)",
      std::regex::icase);
  static const std::regex token_run("[A-Za-z0-9+/_-]{24,}");
  static const std::regex blanks(R"(\s+)");
  std::string_view text = base::trim(line);
  if (text.starts_with("Error:")) text = base::trim(text.substr(6));
  // Far more than is shown, and short enough for the regular expressions,
  // whose matching recurses along the text.
  std::string_view kept = base::cut_code_points(text, MaxMasked);
  std::string shown = replace_invalid_utf8(kept);
  // The bearer mask must run before the credential mask. For "Authorization: Bearer abc" it leaves
  // "Authorization: [redacted]", which the next mask folds into one "[redacted]". The other way
  // round, the credential mask would take only "Authorization: Bearer" and leave "abc" readable.
  shown = std::regex_replace(shown, bearer, "[redacted]");
  shown = std::regex_replace(shown, credential, "[redacted]");
  shown = std::regex_replace(shown, token_run, "[…]");
  shown = std::regex_replace(shown, blanks, " ");
  // Cutting comes after masking: a cut made first could leave, say, 20 characters of a token, too
  // short a run for the 24-character mask.
  std::string_view cut = base::cut_code_points(shown, MaxSaid);
  // Both comparisons are needed. A text of 600 characters loses its end at the first cut and may
  // then shrink below 120 through masking; the second comparison still gives it the "…".
  if (cut.size() == shown.size() && kept.size() == text.size()) return shown;
  return std::string(base::trim(cut)) + "…";
}

// The line in which the tool refused the command line itself.
std::optional<std::string_view> refusal_line(std::string_view errors) {
  // Only the start of a trimmed line counts, so the same words quoted later in a line are no
  // refusal. The result is a view into `errors`, which must outlive it.
  for (std::string_view line : lines_of(errors)) {
    std::string_view text = base::trim(line);
    for (std::string_view start : {"Error: unknown flag", "Error: unknown shorthand flag", "Error: unknown command"})
      if (text.starts_with(start)) return text;
  }
  return std::nullopt;
}

// A command line as it may be shown: the subcommands, shortcuts and flags,
// each value given to a flag, and any other argument that is not a plain
// word (a path, a body, a link), as "…".
std::string shown_command_line(const std::vector<std::string>& args) {
  std::string line = "lark-cli";
  // True right after a flag, when even a plain word may be a value. The arguments api, --data, {},
  // list become "lark-cli api --data … list". A word that follows a flag taking no value is hidden
  // as well, and so is a word with a digit in it.
  bool value_expected = false;
  for (const auto& arg : args) {
    const bool flag = arg.starts_with("-");
    const bool word = arg.starts_with("+") || (!arg.empty() && std::all_of(arg.begin(), arg.end(), [](char c) {
                                                 return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                                               }));
    line += ' ';
    line += flag || (word && !value_expected) ? arg : "…";
    value_expected = flag;
  }
  return line;
}

}  // namespace

std::optional<fs::path> resolve_cli_bin() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view entries(path);
    for (std::size_t start = 0; start <= entries.size();) {
      std::size_t end = std::min(entries.find(':', start), entries.size());
      fs::path dir(std::string(entries.substr(start, end - start)));
      // Empty entries, which a shell reads as the current directory, are not absolute and are
      // skipped, so a lark-cli lying in the working directory is not picked up through them.
      if (dir.is_absolute() && executable_file(dir / "lark-cli")) return dir / "lark-cli";
      start = end + 1;
    }
  }
  const char* home = std::getenv("HOME");
  // USERPROFILE is read only when HOME is unset. An empty HOME gives a relative candidate, which
  // executable_file turns down.
  if (!home) home = std::getenv("USERPROFILE");
  if (home) {
    fs::path candidate = fs::path(home) / ".local" / "bin" / "lark-cli";
    if (executable_file(candidate)) return candidate;
  }
  for (const char* fixed : {"/opt/homebrew/bin/lark-cli", "/usr/local/bin/lark-cli"}) {
    if (executable_file(fixed)) return fs::path(fixed);
  }
  return std::nullopt;
}

std::string cli_bin_str() {
  auto tool = resolve_cli_bin();
  if (!tool) base::fail("未找到飞书 CLI（lark-cli），请先安装飞书官方 CLI 工具");
  return replace_invalid_utf8(tool->native());
}

CliRun run_cli_cmd(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds timeout) {
  base::ProcessSpec child;
  child.program = program;
  child.args = args;
  child.extra_env = {kNoProxy};
  child.timeout = timeout;
  child.max_stdout = kMaxCliOutput;
  child.max_stderr = kMaxCliErrorOutput;
  base::ProcessResult result;
  try {
    result = base::run_process(child);
  } catch (const base::Failure&) {
    // The system's reason stays behind this message: the user can only
    // install the tool or switch to the HTTPS mode.
    base::fail("未找到飞书 CLI（lark-cli），请先安装登录或切换至 HTTPS 模式");
  }
  // Comes before the exit status is looked at, so a killed run is reported as a time-out and not
  // as a failed command.
  if (result.timed_out) base::fail("飞书 CLI 执行超时");
  CliRun run{result.exited_ok(), std::move(result.out), std::move(result.err)};
  // Never to be read as a sign-in or permission problem: no sign-in helps.
  if (auto refusal = run.success ? std::nullopt : refusal_line(run.errors)) {
    base::fail("当前 lark-cli 不接受命令行「" + shown_command_line(args) + "」（" + fit_to_show(*refusal) +
               "），请切换至 HTTPS 模式");
  }
  return run;
}

CliRun run_cli(const std::string& program, const CliCommand& command) {
  return run_cli_cmd(program, command.args, command.timeout);
}

bool cli_available_cached() {
  std::uint64_t now = now_seconds();
  std::uint64_t last = LAST_CLI_CHECK.load(std::memory_order_relaxed);
  // A result taken at second 100 is reused at 129 and probed again at 130. If the clock was set
  // back, the age counts as 0 instead of wrapping, and the old result stays in use until the clock
  // catches up.
  if (last != 0 && (now > last ? now - last : 0) < ProbeMaxAge) return CACHED_CLI_OK.load(std::memory_order_relaxed);
  bool ok = probe();
  CACHED_CLI_OK.store(ok, std::memory_order_relaxed);
  // Stores at least 1, because 0 means that no probe has been made. The time was read before the
  // probe, so the probe's own duration counts towards the age.
  LAST_CLI_CHECK.store(std::max<std::uint64_t>(now, 1), std::memory_order_relaxed);
  return ok;
}

Json parse_json_output(std::string_view output) {
  try {
    Json whole = base::parse_json(output);
    // An array or a scalar is valid JSON but no reply, so it falls through to the scan, which can
    // still find an object inside an array.
    if (whole.is_object()) return whole;
  } catch (const base::Failure&) {
  }
  std::vector<Json> found;
  for (std::size_t pos = 0; pos < output.size() && found.size() < MaxEmbeddedObjects;) {
    std::size_t brace = output.find('{', pos);
    if (brace == std::string_view::npos) break;
    try {
      std::size_t used = 0;
      Json value = base::parse_json_prefix(output.substr(brace), used);
      if (value.is_object()) found.push_back(std::move(value));
      // Continues behind the parsed object, so objects nested in it are not collected as
      // candidates of their own. When parsing fails, the scan moves just one character past the
      // brace, so an object that starts inside broken text is still found.
      pos = brace + std::max<std::size_t>(used, 1);
    } catch (const base::Failure&) {
      pos = brace + 1;
    }
  }
  // Searches from the end, and a known key outweighs position: `{x} {"ok":true} {"n":1}` yields
  // `{"ok":true}`, although `{"n":1}` comes later. `{x}` does not parse and is never a candidate.
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    if (has_known_key(*it)) return std::move(*it);
  for (auto it = found.rbegin(); it != found.rend(); ++it)
    if (!it->empty()) return std::move(*it);
  // Reached only when every object found was empty, so this returns `{}`.
  if (!found.empty()) return std::move(found.back());
  base::fail("飞书 CLI 返回格式无效");
}

// The error output is read only when standard output is blank. Other text there that holds no
// object fails, without a second try on the error output.
Json cli_reply(const CliRun& run) {
  return parse_json_output(base::blank(run.output) ? run.errors : run.output);
}

std::string cli_said(const CliRun& run) {
  if (base::blank(run.errors)) return "";
  try {
    Json envelope = parse_json_output(run.errors);
    const Json* message = reply_member(envelope, {"error", "message"});
    if (message && message->is_string() && !base::blank(message->get_ref<const std::string&>()))
      return fit_to_show(message->get_ref<const std::string&>());
  } catch (const base::Failure&) {
  }
  for (std::string_view line : lines_of(run.errors))
    if (!base::blank(line)) return fit_to_show(line);
  return "";
}

void fail_cli(const CliRun& run, const std::string& message) {
  std::string said = cli_said(run);
  base::fail(said.empty() ? message : message + "（lark-cli：" + said + "）");
}

Json readable_reply(const CliRun& run, const std::string& failed) {
  try {
    return cli_reply(run);
  } catch (const base::Failure&) {
    // Rethrows the format failure unchanged, since a successful run has no error of its own to
    // report. For a failed run, the tool's own words say more than the unreadable reply.
    if (run.success) throw;
    fail_cli(run, failed);
  }
}

Json checked_reply(const CliRun& run, const std::string& failed) {
  Json reply = readable_reply(run, failed);
  if (cli_failed(run, reply)) fail_cli(run, failed);
  return reply;
}

std::string top_level_keys_hint(const Json& reply) {
  if (!reply.is_object()) return "";
  std::vector<std::string> taken;
  auto take = [&](const std::string& candidate) {
    // The limit is shared by both levels, so ten plain top-level keys leave no room for those of
    // `data`. Keys with other characters are passed over without using up a place.
    // `{"code":0,"data":{"x":1}}` gives "（返回键：code,data,data.x）".
    if (taken.size() < MaxHintKeys && plain_key(candidate)) taken.push_back(candidate);
  };
  for (const auto& [key, value] : reply.items()) take(key);
  if (auto data = reply.find("data"); data != reply.end() && data->is_object()) {
    for (const auto& [key, value] : data->items()) take("data." + key);
  }
  if (taken.empty()) return "";
  std::string hint = "（返回键：";
  for (std::size_t i = 0; i < taken.size(); ++i) hint += (i ? "," : "") + taken[i];
  return hint + "）";
}

bool cli_failed(const CliRun& run, const Json& reply) {
  if (!run.success) return true;
  auto ok = reply.find("ok");
  // A missing or non-boolean `ok` does not count as failure: exit 0 with `{"code":1}` passes, so a
  // caller that cares about `code` has to read it itself.
  return ok != reply.end() && ok->is_boolean() && !ok->get<bool>();
}

}  // namespace feishu

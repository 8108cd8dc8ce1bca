/*
 * Checks a command against the permissions before its arguments are parsed, then passes it to the
 * one handler that serves it and turns exceptions into error answers. The desktop calls handle
 * from several worker threads at once, so the handlers behind it must bear concurrent calls.
 */
#include "command_router.h"

#include "base/error.h"

namespace shell {

Answer CommandRouter::handle(const std::string& name, std::string_view body, const Caller& caller) {
  Decision decision = authorize(permissions_, name, caller);
  if (!decision.allowed) return Answer::of_error(decision.error);
  try {
    base::Json args = body.empty() ? base::Json::object() : base::parse_json(body);
    if (!decision.plugin) {
      if (name != "marrowlake" && name != "read_media") return Answer::of_error("Command " + name + " not found");
      return program_(name, args);
    }
    if (decision.plugin_name == "http") {
      std::string bytes;
      base::Json result = http_.call(decision.command, args, decision.scopes, &bytes);
      // For this command the page gets the raw `bytes`, and the JSON result is dropped.
      if (decision.command == "fetch_read_body") return Answer::of_bytes(std::move(bytes));
      return Answer::of_json(std::move(result));
    }
    if (core_) {
      if (auto answer = core_(decision.plugin_name, decision.command, args)) return std::move(*answer);
    }
    // Granted, but this shell has nothing behind it.
    return Answer::of_error("Command " + decision.command + " not found");
  } catch (const base::Failure& failure) {
    return Answer::of_error(failure.what());
  } catch (const std::exception& bug) {
    return Answer::of_error(std::string("command failed: ") + bug.what());
  }
}

}  // namespace shell

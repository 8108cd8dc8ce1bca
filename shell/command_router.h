// One command call from the page, decided and answered: the permission
// decision, then the program's two commands, the HTTP plug-in, or the few
// core plug-in commands this shell answers. Never throws: every failure is
// an error text for the page.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"
#include "http_plugin.h"
#include "permissions.h"

namespace shell {

struct Answer {
  enum class Kind { Json, Bytes, Error };
  Kind kind = Kind::Json;
  base::Json json;
  std::string bytes;
  std::string error;

  static Answer of_json(base::Json value) { return {Kind::Json, std::move(value), {}, {}}; }
  static Answer of_bytes(std::string value) { return {Kind::Bytes, nullptr, std::move(value), {}}; }
  static Answer of_error(std::string text) { return {Kind::Error, nullptr, {}, std::move(text)}; }
};

// The program's command handler: `marrowlake` {op, args} and `read_media`
// {path}; anything else is "Command <name> not found".
using ProgramCommands = std::function<Answer(const std::string& name, const base::Json& args)>;

// Core plug-in commands that need the window (run by the GTK side on the
// main thread). Gets plug-in and command; nothing when it does not serve it.
using CoreCommands = std::function<std::optional<Answer>(const std::string& plugin, const std::string& command,
                                                         const base::Json& args)>;

class CommandRouter {
 public:
  CommandRouter(const ResolvedPermissions& permissions, HttpPlugin& http, ProgramCommands program,
                CoreCommands core = {})
      : permissions_(permissions), http_(http), program_(std::move(program)), core_(std::move(core)) {}

  // `body` is the JSON text of the arguments (empty: {}).
  Answer handle(const std::string& name, std::string_view body, const Caller& caller);

 private:
  const ResolvedPermissions& permissions_;
  HttpPlugin& http_;
  ProgramCommands program_;
  CoreCommands core_;
};

}  // namespace shell

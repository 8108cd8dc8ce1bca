/*
 * Builds the function that answers the program's own commands: it gets the library state afresh on
 * each call, answers "read_media" with bytes and sends other names to the dispatcher by their
 * "op".
 */
#include "program_commands.h"

#include "base/error.h"
#include "main/execute.h"
#include "main/read_media.h"

namespace shell {

ProgramCommands program_commands(std::function<std::shared_ptr<app::App>()> get_app, app::ShellHandle& handle) {
  // `handle` is held by reference, so it must outlive the returned function.
  return [get_app = std::move(get_app), &handle](const std::string& name, const base::Json& args) -> Answer {
    std::shared_ptr<app::App> app = get_app();
    if (!app) return Answer::of_error("The library is not open yet");
    if (name == "read_media") {
      auto answer = app::run_read_media(*app, args);
      return answer.ok ? Answer::of_bytes(std::move(answer.bytes)) : Answer::of_error(answer.message);
    }
    std::string op;
    try {
      op = app::val(args, "op");
    } catch (const base::Failure& failure) {
      return Answer::of_error(failure.what());
    }
    const base::Json empty = base::Json::object();
    // Absent "args" become an empty object, kept in a local because `op_args` is a reference.
    const base::Json& op_args = args.contains("args") ? args["args"] : empty;
    auto answer = app::run_command(*app, handle, op, op_args);
    return answer.ok ? Answer::of_json(std::move(answer.result)) : Answer::of_error(answer.message);
  };
}

}  // namespace shell

// The dispatcher behind the `marrowlake` command and the operation table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/op_context.h"
#include "base/json.h"

namespace app {

std::span<const Operation> operations();

// Runs one operation; its failure is thrown as base::Failure with the one
// message the interface shows. A bug inside is reported as a failed task.
base::Json execute(App& app, ShellHandle& shell, std::string_view op, const base::Json& args);

// The whole `marrowlake` command: never throws; gives the JSON result or the
// failure text.
struct CommandAnswer {
  bool ok;
  base::Json result;    // when ok
  std::string message;  // when not ok
};
CommandAnswer run_command(App& app, ShellHandle& shell, std::string_view op, const base::Json& args);

}  // namespace app

// The dispatcher behind the `marrowlake` command and the operation table.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "main/app.h"
#include "main/shell.h"

namespace app {

// T: run inside one transaction under the lock held by execute.
// L: execute takes the lock for the steps the operation names.
// N: the handler locks for its own steps.
enum class LockClass { T, L, N };

struct OpContext {
  App& app;
  ShellHandle& shell;
  const base::Json& args;
  db::Conn* conn = nullptr;     // class T: the connection inside the open transaction
  bool cli_available = false;   // read before the lock for snapshot and saveFeishuConfig
  // Class T: set by a handler whose transaction queued files for deletion;
  // execute then runs the clean-up after the commit, still holding the lock.
  bool clean_files_after_commit = false;
};

using Handler = base::Json (*)(OpContext&);

struct Operation {
  std::string_view name;
  LockClass lock;
  Handler handler;  // null: not available in this build ("Unknown desktop command")
};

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

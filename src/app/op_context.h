// What an operation handler receives, and how the operation table describes
// each operation. Modules below the dispatcher implement handlers against it.
#pragma once

#include <string_view>

#include "app/app.h"
#include "app/shell.h"
#include "base/json.h"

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

}  // namespace app

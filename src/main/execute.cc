/*
 * Finds an operation by name and runs its handler in one of two ways. Class T runs with the
 * database held and inside one transaction, which commits only when the handler returns. The other
 * classes run without either and take the database themselves if they need it. run_command wraps
 * this and turns whatever is thrown into a failed answer.
 */
#include "main/execute.h"

#include <exception>

#include "base/error.h"
#include "db/settings.h"

namespace app {

namespace {

const Operation* find(std::string_view name) {
  for (const auto& op : operations())
    if (op.name == name) return &op;
  return nullptr;
}

bool reads_cli_availability(std::string_view op) { return op == "snapshot" || op == "saveFeishuConfig"; }

}  // namespace

// operations.cc: the Feishu command-line probe.
bool cli_available_cached();

base::Json execute(App& app, ShellHandle& shell, std::string_view op_name, const base::Json& args) {
  OpContext ctx{app, shell, args};
  // Asked before app.db(), so nobody waits for the database while the probe runs.
  if (reads_cli_availability(op_name)) ctx.cli_available = cli_available_cached();

  const Operation* op = find(op_name);
  if (op && op->lock != LockClass::T) {
    if (!op->handler) base::fail("Unknown desktop command");
    return op->handler(ctx);
  }

  // An unknown name also gets here, with op null, and fails below before anything is written.
  auto guard = app.db();
  db::Tx tx(*guard);
  if (!op || !op->handler) base::fail("Unknown desktop command");
  ctx.conn = &*guard;
  base::Json result = op->handler(ctx);
  tx.commit();
  // The committed change stays even when the clean-up fails.
  if (ctx.clean_files_after_commit) db::clean_files(*guard);
  return result;
}

CommandAnswer run_command(App& app, ShellHandle& shell, std::string_view op, const base::Json& args) {
  try {
    return {true, execute(app, shell, op, args), {}};
  } catch (const base::Failure& failure) {
    return {false, nullptr, failure.what()};
  } catch (const std::exception& bug) {
    return {false, nullptr, std::string("background task failed: ") + bug.what()};
  } catch (...) {
    return {false, nullptr, "background task failed"};
  }
}

}  // namespace app

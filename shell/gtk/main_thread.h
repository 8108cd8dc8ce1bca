// Runs a piece of work on the GTK main thread and waits for its result: the
// way a worker thread shows a dialog or reads the window. The main thread
// never waits on a worker, so this cannot deadlock.
#pragma once

#include <glib.h>

#include <future>
#include <memory>

namespace shell {

template <class F>
auto run_on_main(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto task = std::make_unique<std::packaged_task<R()>>(std::move(fn));
  std::future<R> result = task->get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::packaged_task<R()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task.release(), [](gpointer data) { delete static_cast<std::packaged_task<R()>*>(data); });
  return result.get();
}

}  // namespace shell

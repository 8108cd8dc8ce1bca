// The program's two commands behind the channel: `marrowlake` {op, args}
// runs one operation through the dispatcher, `read_media` {path} answers a
// managed file's bytes.
#pragma once

#include <functional>
#include <memory>

#include "command_router.h"
#include "app/app.h"
#include "app/shell.h"

namespace shell {

// `app` gives the shared state once the set-up hook has built it.
ProgramCommands program_commands(std::function<std::shared_ptr<app::App>()> app, app::ShellHandle& handle);

}  // namespace shell

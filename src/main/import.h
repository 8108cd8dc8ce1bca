// Local-file import: one media file picked in the file dialog becomes a
// private asset of the platform "local" with a managed copy of the file.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "app/app.h"
#include "platform/dialogs.h"

namespace app {

// The dialog's one filter, "媒体".
platform::FileFilter import_filter();

// Content type of an imported file by its lower-cased extension.
std::string import_content_type(std::string_view ext);

// Shows the dialog, copies the chosen file into the media folder and stores
// the asset in its own transaction. Returns the new AssetDocument, or null
// when the dialog is cancelled. On any failure after the copy the copy is
// deleted again.
base::Json import_file(App& app, platform::Dialogs& dialogs);

}  // namespace app

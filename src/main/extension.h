// The browser extension ships among the application's resources; the user
// loads a mirror of it, kept in the shell's data folder, into a Chromium
// browser.
#pragma once

#include <filesystem>

#include "app/shell.h"

namespace app {

// Mirrors the resource folder "extension" (which must hold a regular file
// "manifest.json") into "Chrome-Extension" in the shell's per-application
// data folder and returns that folder.
std::filesystem::path bundled_extension(ShellHandle& shell);

// Makes `target` a copy of `source`, recursively: entries missing from the
// source are deleted, changed files are replaced whole (through a temporary
// file and a rename), unchanged files are left untouched. Symbolic links are
// refused on both sides. The first error ends the mirror.
void sync_extension(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace app

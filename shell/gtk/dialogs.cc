/*
 * Shows the GTK file choosers behind the three dialog operations and turns the user's choice into
 * a path. Each operation goes through run_on_main, so a worker thread blocks until the dialog
 * closes, then hands its title, action and optional setup step to one shared function. Cancelling
 * or closing the dialog gives an empty optional, not an error.
 */
#include "dialogs.h"

#include "main_thread.h"

namespace shell {

namespace {

// `data` reaches `prepare` untyped, so each caller must pass the type its own callback casts back
// to. It is used only before this call returns, so a pointer to a caller's local is enough.
std::optional<std::filesystem::path> run_chooser(GtkWindow* parent, const char* title, GtkFileChooserAction action,
                                                 const char* accept, void (*prepare)(GtkFileChooser*, const void*),
                                                 const void* data) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, parent, action, "取消", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (prepare) prepare(chooser, data);
  std::optional<std::filesystem::path> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // The name is a newly allocated string, null when there is no local path; it is copied, then
    // freed here.
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    char lower = g_ascii_tolower(c), upper = g_ascii_toupper(c);
    // ASCII letters only: "7z" gives "*.7[zZ]", and the bytes of a UTF-8 character pass through
    // unchanged.
    if (lower != upper) {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?' || c == '\\') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::optional<std::filesystem::path> GtkDialogs::open_file(const platform::FileFilter& filter) {
  return run_on_main([&] {
    // `*parent_` is read here, on the main thread, so the window current at that moment becomes
    // the parent.
    return run_chooser(
        *parent_, "打开", GTK_FILE_CHOOSER_ACTION_OPEN, "打开",
        [](GtkFileChooser* chooser, const void* data) {
          const auto& f = *static_cast<const platform::FileFilter*>(data);
          GtkFileFilter* gtk_filter = gtk_file_filter_new();
          gtk_file_filter_set_name(gtk_filter, f.name.c_str());
          for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(ext).c_str());
          // The chooser takes over the new filter's floating reference, so nothing is released
          // here.
          gtk_file_chooser_add_filter(chooser, gtk_filter);
        },
        &filter);
  });
}

std::optional<std::filesystem::path> GtkDialogs::pick_folder() {
  return run_on_main([&] {
    return run_chooser(*parent_, "选择文件夹", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "选择", nullptr, nullptr);
  });
}

std::optional<std::filesystem::path> GtkDialogs::save_file(const std::string& proposed_name) {
  return run_on_main([&] {
    return run_chooser(
        *parent_, "保存", GTK_FILE_CHOOSER_ACTION_SAVE, "保存",
        [](GtkFileChooser* chooser, const void* data) {
          gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
          gtk_file_chooser_set_current_name(chooser, static_cast<const std::string*>(data)->c_str());
        },
        &proposed_name);
  });
}

}  // namespace shell

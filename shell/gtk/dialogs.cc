#include "dialogs.h"

#include <gio/gio.h>

#include "base/error.h"
#include "main_thread.h"

namespace shell {

namespace {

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
    return run_chooser(
        *parent_, "打开", GTK_FILE_CHOOSER_ACTION_OPEN, "打开",
        [](GtkFileChooser* chooser, const void* data) {
          const auto& f = *static_cast<const platform::FileFilter*>(data);
          GtkFileFilter* gtk_filter = gtk_file_filter_new();
          gtk_file_filter_set_name(gtk_filter, f.name.c_str());
          for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(gtk_filter, any_case_pattern(ext).c_str());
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

namespace {

void launch_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error ? error->message : "cannot open " + uri;
    if (error) g_error_free(error);
    base::fail(message);
  }
}

std::string uri_for(const std::string& target) {
  if (!target.empty() && target.front() == '/') {
    GFile* file = g_file_new_for_path(target.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string out(uri);
    g_free(uri);
    g_object_unref(file);
    return out;
  }
  return target;
}

}  // namespace

void GioOpener::open(const std::string& target) {
  std::string uri = uri_for(target);
  run_on_main([&] { launch_uri(uri); });
}

void GioOpener::reveal(const std::filesystem::path& file) {
  // The desktop's file manager selects the file when it offers the
  // FileManager1 interface; otherwise the folder that holds it opens.
  std::string file_uri = uri_for(file.string());
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    const gchar* uris[] = {file_uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        nullptr);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return;
    }
  }
  std::string uri = uri_for(file.parent_path().string());
  run_on_main([&] { launch_uri(uri); });
}

}  // namespace shell

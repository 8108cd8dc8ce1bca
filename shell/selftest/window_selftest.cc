// The real window, checked from inside WebKit:
//
//   marrowlake-window-selftest ARTIFACTS_DIR
//
// Opens the window "main" on a self-test page served by the real
// application protocol with the program's policy, wired to a real library
// through the real command channel, and checks that the policy blocks an
// inline and a foreign script, that the asset protocol refuses a file until
// `snapshot` allows it and then serves it (an image loads, an H.264 video
// plays and seeks), that commands answer results and the exact error texts,
// and that the window cannot be made smaller than its minimum. Saves a
// screenshot to ARTIFACTS_DIR/window-selftest.png. Needs a display.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "context.h"
#include "gtk/desktop.h"
#include "gtk/shell_handle.h"
#include "main/startup.h"
#include "program_commands.h"

namespace shell {
// Passed to `shell::context` where the program passes `embedded_assets`, so only the served page
// differs and the rest of the context is built the same way.
EmbeddedAssetTable selftest_assets();
}

namespace fs = std::filesystem;

namespace {

// Written by `check` on the main thread. `failed` decides the exit status at the end.
int passed = 0, failed = 0;

// A failed check is counted and the run goes on, so one run reports as many results as it can.
// `detail` is printed only on failure.
void check(bool ok, const std::string& what, const std::string& detail = "") {
  if (ok) {
    ++passed;
    std::cout << "ok    " << what << "\n";
  } else {
    ++failed;
    std::cout << "FAIL  " << what << (detail.empty() ? "" : ": " + detail) << "\n";
  }
}

// Each round blocks until the main context has something to do and then runs its callbacks, so GTK
// and WebKit keep working during a wait. `done` is asked again only after such a round; a
// condition changed by another thread therefore needs a wake-up of the context.
void wait_until(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Calls an async function of the page and waits for its JSON result.
base::Json page_call(WebKitWebView* view, const std::string& body) {
  // Can live on this stack frame because the function does not return before the callback has set
  // `done`.
  struct Call {
    bool done = false;
    std::string json, error;
  } call;
  // The text is the body of an async function, so it may use `await` and needs `return` to give a
  // result. The length -1 means the text ends at its null byte.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<Call*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) {
          gchar* json = jsc_value_to_json(value, 0);
          // A value with no JSON form, such as undefined, gives a null string here and is passed
          // on as JSON null.
          c->json = json ? json : "null";
          g_free(json);
          g_object_unref(value);
        } else {
          c->error = error ? error->message : "no result";
          if (error) g_error_free(error);
        }
        c->done = true;
      },
      &call);
  wait_until([&] { return call.done; });
  // A script that throws or gives no result counts as a failed check of its own, and the caller
  // receives null.
  if (!call.error.empty()) {
    check(false, "page call", call.error);
    return nullptr;
  }
  return base::parse_json(call.json);
}

// True only when the program was found, started and ended with status 0. The argument array
// borrows the strings, which is enough because the call waits for the child, and it must end with
// a null pointer.
bool run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<gchar*> argv{const_cast<gchar*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  bool ok = g_spawn_sync(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status, &error);
  if (error) g_error_free(error);
  return ok && g_spawn_check_wait_status(status, nullptr);
}

// A missing key or a value of another type gives an empty text, so a malformed answer fails the
// comparison instead of throwing.
std::string text(const base::Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

// "ok" defaults to true here, so an answer without it does not pass as a refusal. The message must
// match in full.
bool refused_with(const base::Json& answer, const std::string& message) {
  return answer.is_object() && answer.value("ok", true) == false && text(answer, "error") == message;
}

// Answers the next file dialog once it is on screen, recording what it showed.
struct DialogScript {
  // `folder` and `accept` are set by the test; the other fields are filled from the dialog. The
  // two filter flags start at the values that fail the check, so a dialog without a filter cannot
  // pass.
  fs::path folder;
  bool accept = true;
  bool shown_on_main = false;
  std::string title, current_name, filter_name;
  bool filter_accepts_upper = false, filter_accepts_other = true;
};

// An emission hook on "map" sees every widget that is mapped, so all but file dialogs are passed
// over. Returning TRUE keeps the hook installed for the next dialog.
gboolean on_dialog_mapped(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
  GObject* widget = G_OBJECT(g_value_get_object(&values[0]));
  if (!GTK_IS_FILE_CHOOSER_DIALOG(widget)) return TRUE;
  auto* script = static_cast<DialogScript*>(data);
  // True only on the thread that owns the default main context, which shows that the dialog was
  // not opened from the worker.
  script->shown_on_main = g_main_context_is_owner(g_main_context_default());
  // The idle callback receives a single pointer, the dialog, so the script travels attached to it.
  g_object_set_data(widget, "script", script);
  // Reading and answering are put off to an idle callback, so the dialog is not answered in the
  // middle of its own "map" emission.
  g_idle_add(
      [](gpointer dialog) -> gboolean {
        auto* s = static_cast<DialogScript*>(g_object_get_data(G_OBJECT(dialog), "script"));
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        s->title = gtk_window_get_title(GTK_WINDOW(dialog));
        // GTK offers the typed name only for a dialog in save mode, so it is not asked for in the
        // others.
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
          gchar* name = gtk_file_chooser_get_current_name(chooser);
          s->current_name = name ? name : "";
          g_free(name);
        }
        if (GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser)) {
          s->filter_name = gtk_file_filter_get_name(filter);
          GtkFileFilterInfo info{};
          // `contains` tells GTK which fields of the record are filled in: the display name alone,
          // enough for a filter that goes by name.
          info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
          info.display_name = "CLIP.MP4";
          s->filter_accepts_upper = gtk_file_filter_filter(filter, &info);
          info.display_name = "notes.txt";
          s->filter_accepts_other = gtk_file_filter_filter(filter, &info);
        }
        // The plus sign turns the lambda into a plain function pointer, so the same code serves as
        // a signal handler and as a direct call.
        auto respond = +[](GtkFileChooser* c, gpointer data) {
          auto* s = static_cast<DialogScript*>(data);
          gtk_dialog_response(GTK_DIALOG(c), s->accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        };
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
          // The folder dialog answers with its folder once it has moved there.
          g_signal_connect(chooser, "current-folder-changed", G_CALLBACK(respond), s);
          gtk_file_chooser_set_current_folder(chooser, s->folder.c_str());
        } else {
          // Save and open dialogs are answered right after the folder is set. For a save, the
          // result is this folder joined with the proposed name.
          gtk_file_chooser_set_current_folder(chooser, s->folder.c_str());
          respond(chooser, s);
        }
        return G_SOURCE_REMOVE;
      },
      widget);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: marrowlake-window-selftest ARTIFACTS_DIR\n";
    // Status 2 means wrong usage; 1 means a failed check, no display, a library that did not open
    // or a run that did not finish.
    return 2;
  }
  const fs::path artifacts = argv[1];
  fs::create_directories(artifacts);
  // Comes before GTK starts, the same order as in the program.
  shell::choose_rendering();
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "no display\n";
    return 1;
  }
  // A watchdog against a hang (not a timing check): every wait is on an event.
  g_timeout_add_seconds(150, [](gpointer) -> gboolean {
    // The timer can fire only while the main context is iterated, which is what `wait_until` does.
    // `_Exit` skips all clean-up, so the work folder stays behind.
    std::cerr << "self-test did not finish\n";
    std::_Exit(1);
  }, nullptr);

  // `mkdtemp` writes the chosen name over the six X characters, so the template must be a writable
  // array.
  char tmpl[] = "/tmp/marrowlake-selftest-XXXXXX";
  const fs::path work = mkdtemp(tmpl);
  const fs::path data_dir = work / "library";
  // Fixtures: an image and an H.264 clip with names that need encoding.
  const fs::path image = work / "封面 #1.png";
  {
    std::ofstream out(image, std::ios::binary);
    out << shell::window_icon_png();
  }
  const fs::path video = work / "clip 1.mp4";
  // Four seconds of test picture, so the later seek to 2.5 s falls inside the clip. Without ffmpeg
  // this check fails and the playback checks are skipped.
  bool have_video = run("ffmpeg", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=4",
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-an",
                                   video.string()});
  check(have_video, "ffmpeg made the H.264 fixture");

  app::Started started;
  try {
    // Only the library is opened; `start_workers` is not called, so the background workers do not
    // run during the test.
    started = app::start_library(data_dir);
  } catch (const base::Failure& f) {
    std::cerr << "library: " << f.what() << "\n";
    return 1;
  }
  // A managed file for read_media, inside the library's media folder.
  const fs::path managed = data_dir / "media" / (base::uid() + ".m4a");
  fs::create_directories(managed.parent_path());
  {
    std::ofstream out(managed, std::ios::binary);
    // 4 + 4096 = 4100 bytes, the first of value 1; the "read_media" check below expects just these
    // numbers. The explicit length 4 sets how many bytes of the literal are taken.
    out << std::string("\x01\x02\x03\x04", 4) << std::string(4096, 'a');
  }

  shell::ShellContext context = shell::context(shell::selftest_assets());
  GtkWindow* window = nullptr;
  // Takes the address of `window`, which is still null here and is filled in after the window
  // opens, so the dialogs find their parent then.
  shell::GtkShellHandle handle(&window, std::make_unique<platform::RecordingOpener>(), work / "resources",
                               work / "app-data");
  // The library is already open, so this hands it over at once, where the program's own function
  // waits for it.
  auto real = shell::program_commands([&] { return started.app; }, handle);
  shell::DesktopOptions options;
  // The library holds no assets, so the fixtures stand in for the managed
  // files that `snapshot` allows: the first snapshot allows them.
  options.program = [&](const std::string& name, const base::Json& args) {
    // Matches the operation "snapshot" inside "marrowlake", not a command named "snapshot". Both
    // files must stay outside the scope until then, or the refusal tested first could not be seen.
    if (name == "marrowlake" && args.is_object() && args.value("op", "") == "snapshot") {
      handle.asset_scope().allow_file(image);
      handle.asset_scope().allow_file(video);
    }
    return real(name, args);
  };
  options.asset_allowed = [&](const fs::path& file) { return handle.scope().allowed(file); };
  shell::Desktop desktop(context, std::move(options));

  // The load handlers are connected before the first `wait_until`, which is where the end of the
  // load is waited for.
  desktop.open_main_window();
  window = desktop.window();
  WebKitWebView* view = desktop.view();
  bool loaded = false, load_failed = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }),
                   &loaded);
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) -> gboolean {
                     std::cerr << "load failed: " << uri << ": " << error->message << "\n";
                     *static_cast<bool*>(data) = true;
                     // FALSE lets WebKit carry on with its own handling of the failure. Both flags
                     // may end up true, so the check below looks at `load_failed`.
                     return FALSE;
                   }),
                   &load_failed);
  wait_until([&] { return loaded || load_failed; });
  check(!load_failed, "the page loads from the application protocol");

  // The policy while the page was parsed.
  base::Json parsed = page_call(view, "return await window.selftest.parsed();");
  // Each default is the failing answer: false where true is wanted, and true for "inlineRan". A
  // missing field therefore cannot pass.
  check(parsed.value("bridge", false), "the command bridge is on the page");
  check(parsed.value("secure", false), "the page is a secure context");
  check(!parsed.value("inlineRan", true), "an inline script does not run");
  bool inline_blocked = false, foreign_blocked = false, foreign_style_blocked = false;
  for (const auto& v : parsed.value("violations", base::Json::array())) {
    std::string blocked = text(v, "blocked"), directive = text(v, "directive");
    // A prefix test, so a more specific name such as "script-src-elem" counts too.
    if (blocked == "inline" && directive.rfind("script-src", 0) == 0) inline_blocked = true;
    // Names under ".invalid" never resolve, so a script that merely failed to load would prove
    // nothing; the check relies on the policy's own report.
    if (blocked.find("foreign.invalid/foreign.js") != std::string::npos) foreign_blocked = true;
    if (blocked.find("foreign.invalid/foreign.css") != std::string::npos) foreign_style_blocked = true;
  }
  check(inline_blocked, "the policy reports the inline script", base::dump_json(parsed));
  check(foreign_blocked, "the policy blocks a script from another origin", base::dump_json(parsed));
  check(foreign_style_blocked, "the policy blocks a style sheet from another origin");

  // The asset protocol before and after `snapshot` widens its scope.
  const std::string image_arg = base::dump_json(base::Json(image.string()));
  const std::string video_arg = base::dump_json(base::Json(video.string()));
  // Must run before the page's `commands` call, whose "snapshot" operation widens the scope.
  base::Json before = page_call(view, "return await window.selftest.loadImage(" + image_arg + ");");
  check(text(before, "result") == "error", "an image outside the asset scope is refused", base::dump_json(before));

  base::Json commands = page_call(view, "return await window.selftest.commands(" +
                                            base::dump_json(base::Json(managed.string())) + ");");
  // `commands` holds the answers to a whole series of calls under one key each; the checks down to
  // "directFetch" read from it without calling again.
  const base::Json& snapshot = commands["snapshot"];
  // The version is compared as literal text, so this line has to change together with the
  // application's version.
  check(snapshot.value("ok", false) && snapshot["value"].is_object() &&
            snapshot["value"].value("appVersion", "") == "1.5.3",
        "snapshot answers through the channel", base::dump_json(snapshot));
  check(refused_with(commands["unknownOp"], "Unknown desktop command"), "an unknown operation",
        base::dump_json(commands["unknownOp"]));
  check(refused_with(commands["bareSnapshot"], "Command snapshot not found"), "a program command not served",
        base::dump_json(commands["bareSnapshot"]));
  check(commands["title"].value("ok", false) && text(commands["title"], "value") == "Marrowlake",
        "plugin:window|title answers", base::dump_json(commands["title"]));
  // "title" is in the window plug-in's default set and "set_title" is not, so the two answers show
  // both outcomes of `authorize`.
  check(refused_with(commands["setTitle"], "Command set_title not allowed by ACL"), "set_title is refused",
        base::dump_json(commands["setTitle"]));
  check(refused_with(commands["close"], "Command close not allowed by ACL"), "close is refused",
        base::dump_json(commands["close"]));
  // Asks both the page and GTK, so a refused call that had still changed the title would show.
  check(text(commands["title2"], "value") == "Marrowlake" &&
            std::string(gtk_window_get_title(desktop.window())) == "Marrowlake",
        "the title is unchanged");
  check(text(commands["appName"], "value") == "Marrowlake", "plugin:app|name answers");
  // The fetch command itself is granted; it is the URL that fits neither allowed host, hence a
  // different error from the ACL one.
  check(refused_with(commands["fetchOutside"], "url not allowed on the configured scope: https://outside.invalid/v1/x"),
        "the HTTP plug-in refuses a URL outside its scopes", base::dump_json(commands["fetchOutside"]));
  const base::Json& media = commands["readMedia"];
  check(media.value("ok", false) && media.value("isBytes", false) && media.value("length", 0) == 4100 &&
            media.value("first", 0) == 1,
        "read_media answers raw bytes", base::dump_json(media));
  check(text(commands, "directFetch") == "blocked", "a direct HTTPS request from the page is blocked");

  base::Json after = page_call(view, "return await window.selftest.loadImage(" + image_arg + ");");
  // The path is the one refused before, so only the widened scope can explain the new result. 128
  // is the icon's width in pixels.
  check(text(after, "result") == "load" && after.value("width", 0) == 128,
        "the same image loads once snapshot allowed it", base::dump_json(after));

  if (have_video) {
    base::Json played = page_call(view, "return await window.selftest.playVideo(" + video_arg + ", 2.5);");
    check(text(played, "result") == "played", "an H.264 video plays from the asset protocol", base::dump_json(played));
    // A seek may land a little off the requested time, so anything within 0.25 s of 2.5 passes. A
    // missing field reads as 0 and fails.
    check(std::fabs(played.value("seekedTo", 0.0) - 2.5) < 0.25, "the video seeks", base::dump_json(played));
  }

  // The screenshot, as an artefact of the run.
  struct Shot {
    bool done = false;
    bool saved = false;
  } shot;
  const std::string png = (artifacts / "window-selftest.png").string();
  // The callback takes one pointer, so the result and the target path are bundled. Both outlive
  // the call, because the wait below ends only after `done` is set.
  struct ShotCall {
    Shot* shot;
    const std::string* path;
  } shot_call{&shot, &png};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* c = static_cast<ShotCall*>(data);
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (surface) {
          c->shot->saved = cairo_surface_write_to_png(surface, c->path->c_str()) == CAIRO_STATUS_SUCCESS;
          cairo_surface_destroy(surface);
        }
        c->shot->done = true;
      },
      &shot_call);
  wait_until([&] { return shot.done; });
  check(shot.saved, "screenshot saved to " + png);

  // The minimum size: a request below it is held at 900 x 620.
  GtkWidget* web = GTK_WIDGET(view);
  // Read afresh at each use, since the size changes only as the main context runs.
  auto allocation = [&] {
    GtkAllocation a;
    gtk_widget_get_allocation(web, &a);
    return a;
  };
  check(allocation().width == 1280 && allocation().height == 820, "the window opens at 1280 x 820",
        std::to_string(allocation().width) + " x " + std::to_string(allocation().height));
  gtk_window_resize(desktop.window(), 1000, 700);
  // A resize is only a request, so the test waits until the view really has the new size. Starting
  // from 1000 x 700 makes the next change visible as a width below 1000.
  wait_until([&] { return allocation().width == 1000 && allocation().height == 700; });
  gtk_window_resize(desktop.window(), 400, 300);
  // Waits for any width below 1000 rather than for 900, so a wrong minimum is reported by the
  // check instead of hanging until the watchdog.
  wait_until([&] { return allocation().width < 1000; });
  base::Json size = page_call(view, "return window.selftest.size();");
  check(allocation().width == 900 && allocation().height == 620, "the window stops at 900 x 620",
        std::to_string(allocation().width) + " x " + std::to_string(allocation().height));
  check(size.value("width", 0) >= 900 && size.value("height", 0) >= 620, "the page sees at least 900 x 620",
        base::dump_json(size));
  gtk_window_resize(desktop.window(), 1280, 820);
  wait_until([&] { return allocation().width == 1280; });

  // The dialogs: shown on the main thread while a worker waits for them.
  {
    DialogScript script;
    script.folder = work;
    guint map_signal = g_signal_lookup("map", GTK_TYPE_WIDGET);
    // The hook covers the "map" signal of all widgets and keeps a pointer to `script`, so it has
    // to be removed before this block ends.
    gulong hook = g_signal_add_emission_hook(map_signal, 0, on_dialog_mapped, &script, nullptr);
    // Runs `fn` on a second thread while this one keeps iterating the main context. The dialog
    // call blocks its caller until answered, and the answer needs the main context, so calling it
    // from here without iterating would never end.
    auto on_worker = [&](auto fn) {
      bool done = false;
      std::thread worker([&] {
        fn();
        done = true;
        // Without this the main thread could stay blocked inside an iteration although `done` is
        // already set.
        g_main_context_wakeup(nullptr);
      });
      wait_until([&] { return done; });
      worker.join();
    };
    std::optional<fs::path> saved, opened, folder;
    script.accept = true;
    // The name holds a space and characters outside ASCII, so the proposal and the returned path
    // are both checked for them.
    on_worker([&] { saved = handle.dialogs().save_file("导出 1.txt"); });
    check(script.shown_on_main && script.title == "保存" && script.current_name == "导出 1.txt",
          "the save dialog proposes the name", script.current_name);
    check(saved && *saved == work / "导出 1.txt", "the save dialog answers the chosen path",
          saved ? saved->string() : "none");
    // The script now answers with cancel. The filter is read before the answer is sent, so its
    // checks still have values.
    script.accept = false;
    on_worker([&] { opened = handle.dialogs().open_file({"媒体文件", {"mp4", "mov"}}); });
    // "CLIP.MP4" must pass a filter made from "mp4" and "mov", and "notes.txt" must not.
    check(script.filter_name == "媒体文件" && script.filter_accepts_upper && !script.filter_accepts_other,
          "the open dialog filters by extension in any letter case", script.filter_name);
    check(!opened, "a cancelled dialog answers nothing");
    script.accept = true;
    on_worker([&] { folder = handle.dialogs().pick_folder(); });
    check(folder && *folder == work, "the folder dialog answers the folder", folder ? folder->string() : "none");
    g_signal_remove_emission_hook(map_signal, hook);
  }

  std::error_code ec;
  // The error code form does not throw, so a folder that cannot be removed leaves the result of
  // the run unchanged.
  fs::remove_all(work, ec);
  std::cout << passed << " passed, " << failed << " failed" << std::endl;
  std::fflush(nullptr);
  // `_exit` runs no destructors or exit handlers and does not flush the streams, which is why both
  // are flushed just before.
  _exit(failed == 0 ? 0 : 1);
}

/*
 * Lets a WebDriver session drive the program's own window instead of a fresh one. allow_automation
 * prepares the context before a driver connects; a started session is then given the program's
 * name and version, and its requests for a web view are answered with the view that main_view
 * returns. The two readers of the command line work apart from this and look only at the
 * arguments.
 */
#include "automation.h"

#include <cstring>
#include <string_view>

#include "base/semver.h"

namespace shell {

namespace {

struct Automation {
  Identity identity;
  std::function<WebKitWebView*()> main_view;
};

void on_view_close(WebKitWebView* view, gpointer) {
  // A view outside a window is its own toplevel, hence the type check before destroying.
  if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* automation = static_cast<Automation*>(data);
  WebKitWebView* view = automation->main_view();
  // Several requests can be given the same view, so a mark on it keeps the close handler from
  // being connected twice.
  if (view && !g_object_get_data(G_OBJECT(view), "marrowlake-automation-close")) {
    g_object_set_data(G_OBJECT(view), "marrowlake-automation-close", GINT_TO_POINTER(1));
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
  }
  return view;
}

// The application information must be set while the signal is handled.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* automation = static_cast<Automation*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, automation->identity.product_name.c_str());
  // A version that does not parse is left out, and the session still gets the name.
  if (auto version = base::SemVer::parse(automation->identity.version))
    webkit_application_info_set_version(info, static_cast<guint64>(version->major),
                                        static_cast<guint64>(version->minor), static_cast<guint64>(version->patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), automation);
}

}  // namespace

bool automation_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) return true;
  return false;
}

void use_cloud_double(int argc, char** argv, const std::vector<std::string>& hosts, HttpPluginOptions& http) {
  constexpr std::string_view kAddress = "--test-cloud=", kAuthority = "--test-cloud-ca=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // The two prefixes differ right after "cloud" ("=" against "-"), so neither test catches the
    // other's argument. A host H with ADDRESS:PORT becomes the entry H:443:ADDRESS:PORT.
    if (arg.starts_with(kAddress)) {
      for (const auto& host : hosts) http.connect_to.push_back(host + ":443:" + std::string(arg.substr(kAddress.size())));
    } else if (arg.starts_with(kAuthority)) {
      http.ca_file = arg.substr(kAuthority.size());
    }
  }
}

void allow_automation(WebKitWebContext* context, const Identity& identity,
                      std::function<WebKitWebView*()> main_view) {
  // Lives as long as the context, which lives as long as the program.
  auto* automation = new Automation{identity, std::move(main_view)};
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), automation);
}

}  // namespace shell

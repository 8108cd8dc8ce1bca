/*
 * Runs the application's window and serves its page from inside the process. The constructor sets
 * up the asset server, the command router and a web context with two schemes; open_main_window
 * then creates the view and loads the page, whose files come through on_app_request and whose
 * commands come through on_ipc_request. A command is read on the main thread, handled on a worker
 * of its own and answered on the main thread again, where GTK and WebKit calls belong.
 */
#include "desktop.h"

#include <libsoup/soup.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/url.h"
#include "main_thread.h"

namespace shell {

namespace {

constexpr std::string_view kAppPagePrefix = "marrowlake://localhost/";

bool app_page(const char* uri) {
  return uri && (std::string_view(uri).substr(0, kAppPagePrefix.size()) == kAppPagePrefix ||
                 std::string_view(uri) == kAppOrigin);
}

// Answers a scheme request on the main thread and releases it.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type, std::string body,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces what set_content_type recorded, so it carries the type too.
  soup_message_headers_append(soup_headers, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  // The response takes over soup_headers here, which is why the releases below leave it out.
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Collects the request body in blocks of up to 64 KiB, so 150 KiB take at least three reads before
// the one that returns 0. A request without a body gives "", which the router takes as {}.
std::string read_body(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (!in) return body;
  char buffer[64 * 1024];
  for (;;) {
    gssize n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buffer, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  return body;
}

}  // namespace

struct Desktop::Impl {
  // Members are initialised in the order of their declaration, so `options` is filled before
  // `http` is built from it; `o` has been moved from by then.
  Impl(const ShellContext& c, DesktopOptions o) : ctx(c), options(std::move(o)), http(options.http) {}

  // Held by reference, as the router holds the permissions inside it, so the context must outlive
  // the Desktop.
  const ShellContext& ctx;
  DesktopOptions options;
  HttpPlugin http;
  std::unique_ptr<CommandRouter> router;
  WebKitWebContext* web_context = nullptr;
  Desktop* owner = nullptr;

  std::optional<Answer> core_command(const std::string& plugin, const std::string& command, const base::Json& args);

  static void on_app_request(WebKitURISchemeRequest* request, gpointer data);
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);
};

void Desktop::Impl::on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (webkit_uri_scheme_request_get_web_view(request) != impl->owner->view_) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not this shell's view");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  AppResponse answer = resolve_app_request(impl->ctx.assets, impl->ctx.config.security.csp, path ? path : "");
  std::vector<std::pair<std::string, std::string>> headers;
  if (answer.policy) headers.emplace_back("Content-Security-Policy", *answer.policy);
  std::string type = answer.content_type;
  if (type.rfind("text/", 0) == 0) type += "; charset=utf-8";
  finish(request, 200, type, std::move(answer.bytes), headers);
}

void Desktop::Impl::on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The ipc scheme is another origin than the page, so without the first header the page could not
  // read the answer. Error answers carry it too, because the bridge reads their text.
  const std::vector<std::pair<std::string, std::string>> headers = {{"Access-Control-Allow-Origin", kAppOrigin},
                                                                    {"Cache-Control", "no-store"}};
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::strcmp(method, "POST") != 0) {
    finish(request, 405, "text/plain; charset=utf-8", "Commands are sent with POST", headers);
    return;
  }
  // Who is calling: the page must be one of the application's own, in the
  // window "main", and the request must come from that origin.
  Caller caller;
  const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = request_headers ? soup_message_headers_get_one(request_headers, "Origin") : nullptr;
  caller.url = view_uri ? view_uri : "";
  // A missing Origin header or a view without an address leaves `local` false, and the router's
  // permission decision is made on that.
  caller.local = origin && std::strcmp(origin, kAppOrigin) == 0 && app_page(view_uri);
  if (view && view == impl->owner->view_) caller.window = caller.webview = "main";

  const char* path = webkit_uri_scheme_request_get_path(request);
  // The bridge encodes the name into the path, so "/read_media" gives read_media and "/a%7Cb"
  // gives a|b. A missing path gives an empty name.
  std::string name = base::percent_decode(path && *path == '/' ? path + 1 : (path ? path : ""));
  std::string body = read_body(request);

  // This handler returns before the answer exists, so an extra reference keeps the request alive
  // for the worker; it is dropped on the main thread after finish.
  g_object_ref(request);
  // Operations run on their own worker: several at once, and one waiting on
  // a dialog or the network never holds up the others.
  std::thread([impl, request, name = std::move(name), body = std::move(body), caller, headers] {
    auto answer = std::make_shared<Answer>(impl->router->handle(name, body, caller));
    // The captured references point into the worker's own lambda and stack, so they hold only
    // while the worker waits in this call.
    run_on_main([&] {
      switch (answer->kind) {
        case Answer::Kind::Json:
          finish(request, 200, "application/json; charset=utf-8", base::dump_json(answer->json), headers);
          break;
        case Answer::Kind::Bytes:
          finish(request, 200, "application/octet-stream", std::move(answer->bytes), headers);
          break;
        case Answer::Kind::Error:
          finish(request, 400, "text/plain; charset=utf-8", answer->error, headers);
          break;
      }
      g_object_unref(request);
    });
  }).detach();
}

// Runs on a command's worker thread: questions about the program are answered at once, while the
// window's state is read on the main thread. nullopt means not served here, and the router turns
// it into a "not found" error.
std::optional<Answer> Desktop::Impl::core_command(const std::string& plugin, const std::string& command,
                                                  const base::Json& args) {
  const auto& identity = ctx.config.identity;
  if (plugin == "app") {
    if (command == "name") return Answer::of_json(identity.product_name);
    if (command == "version") return Answer::of_json(identity.version);
    if (command == "identifier") return Answer::of_json(identity.identifier);
    if (command == "shell_version")
      return Answer::of_json(std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                             "." + std::to_string(webkit_get_micro_version()));
    return std::nullopt;
  }
  if (plugin != "window" && plugin != "webview") return std::nullopt;
  return run_on_main([&]() -> std::optional<Answer> {
    GtkWindow* window = owner->window_;
    // The window can be closed while a command is on its way. view_ is cleared together with
    // window_, so this one test covers both.
    if (!window) return Answer::of_error("window not found");
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // Before the window is realized there is no GdkWindow; the state is then 0 and the flags read
    // from it are false.
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    int scale = gtk_widget_get_scale_factor(widget);
    // GTK counts in logical pixels and the page is answered in physical ones: at scale 2, a view
    // of 1280 by 820 is reported as 2560 by 1640.
    auto size = [&](int w, int h) { return Answer::of_json({{"width", w * scale}, {"height", h * scale}}); };
    auto flag = [](bool b) { return Answer::of_json(b); };
    if (command == "title") return Answer::of_json(std::string(gtk_window_get_title(window)));
    if (command == "inner_size" || command == "webview_size") {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(owner->view_), &a);
      return size(a.width, a.height);
    }
    if (command == "outer_size") {
      int w = 0, h = 0;
      gtk_window_get_size(window, &w, &h);
      return size(w, h);
    }
    if (command == "outer_position" || command == "inner_position" || command == "webview_position") {
      int x = 0, y = 0;
      // The view is the window's only child, so its position is given as 0, 0 within the window.
      if (command != "webview_position") gtk_window_get_position(window, &x, &y);
      return Answer::of_json({{"x", x * scale}, {"y", y * scale}});
    }
    if (command == "scale_factor") return Answer::of_json(scale);
    if (command == "is_maximized") return flag(gtk_window_is_maximized(window));
    if (command == "is_minimized") return flag(state & GDK_WINDOW_STATE_ICONIFIED);
    if (command == "is_fullscreen") return flag(state & GDK_WINDOW_STATE_FULLSCREEN);
    if (command == "is_focused") return flag(gtk_window_is_active(window));
    if (command == "is_decorated") return flag(gtk_window_get_decorated(window));
    if (command == "is_resizable") return flag(gtk_window_get_resizable(window));
    if (command == "is_visible") return flag(gtk_widget_get_visible(widget));
    if (command == "is_maximizable" || command == "is_minimizable" || command == "is_closable" ||
        command == "is_enabled")
      return flag(true);
    if (command == "is_always_on_top") return flag(state & GDK_WINDOW_STATE_ABOVE);
    return std::nullopt;
  });
}

namespace {

// TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's default, which
// lets the application's pages load. New windows are refused whatever their address, and decisions
// about responses take the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // The window shows the application's own pages and nothing else.
    if (!app_page(uri) && !(uri && std::strcmp(uri, "about:blank") == 0)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  auto* server = static_cast<const AssetServer*>(data);
  if (!webkit_authentication_request_is_for_proxy(request)) return FALSE;
  const char* host = webkit_authentication_request_get_host(request);
  if (host && std::strcmp(host, "127.0.0.1") == 0 && webkit_authentication_request_get_port(request) == server->port()) {
    WebKitCredential* credential = webkit_credential_new(server->user().c_str(), server->password().c_str(),
                                                         WEBKIT_CREDENTIAL_PERSISTENCE_FOR_SESSION);
    webkit_authentication_request_authenticate(request, credential);
    webkit_credential_free(credential);
  } else {
    webkit_authentication_request_cancel(request);
  }
  return TRUE;
}

// A render node the process may open.
bool gpu_render_node() {
  std::error_code ec;
  // With the error code, a missing /dev/dri gives an empty loop and false instead of an exception.
  // A node such as renderD128 counts only when it can be both read and written; card0 is passed
  // over.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

// The page is painted without accelerated compositing: there is no render
// node (the view's policy is then "never"), or the switch is in the
// environment. Whatever value the switch has counts, so the page is never
// told its backdrop filters are drawn when they may not be.
bool compositing_off() { return std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr || !gpu_render_node(); }

// Decodes the icon in memory. The caller owns the returned reference and must release it; empty or
// undecodable data gives null, and the window is then left without this icon.
GdkPixbuf* icon_from_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so without this reference it would be freed with the loader
    // below.
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

// Call this before the first web process starts, as a process inherits the environment as it
// stands then, and before other threads use the environment, since setenv is not thread-safe.
// compositing_off later finds the switch set here.
void choose_rendering() {
  // Without a GPU, accelerated compositing runs on a software GL and only
  // costs start-up time, memory and CPU. The page's own policy turns it off
  // for the page, but only this switch, read by every web process as it
  // starts, spares them setting up GL at all (about 150 ms before the first
  // load can begin). A switch already in the environment is left as set.
  if (!gpu_render_node()) ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
}

// The order of steps is bound: the owner is set before a callback can use it, the asset server
// exists before its address goes into the proxy settings, and those are in place before a page can
// load.
Desktop::Desktop(const ShellContext& context, DesktopOptions options)
    : impl_(std::make_unique<Impl>(context, std::move(options))) {
  impl_->owner = this;
  assets_ = std::make_unique<AssetServer>(impl_->options.asset_allowed, kAppOrigin);
  Impl* impl = impl_.get();
  impl_->router = std::make_unique<CommandRouter>(
      context.permissions, impl_->http, impl_->options.program,
      [impl](const std::string& plugin, const std::string& command, const base::Json& args) {
        return impl->core_command(plugin, command, args);
      });

  WebKitWebsiteDataManager* data;
  if (impl_->options.web_data_dir.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    auto dir = impl_->options.web_data_dir;
    data = webkit_website_data_manager_new("base-data-directory", (dir / "data").c_str(), "base-cache-directory",
                                           (dir / "cache").c_str(), nullptr);
  }
  // Scheme http goes to the asset server; nothing else uses a proxy.
  WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(nullptr, nullptr);
  webkit_network_proxy_settings_add_proxy_for_scheme(proxy, "http", assets_->proxy_uri().c_str());
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  webkit_network_proxy_settings_free(proxy);

  impl_->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web_context);
  for (const char* scheme : {kAppScheme, kIpcScheme}) {
    // Secure makes the pages count as a secure context; CORS-enabled lets the page fetch from the
    // ipc scheme across origins.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(impl_->web_context, kAppScheme, &Impl::on_app_request, impl, nullptr);
  webkit_web_context_register_uri_scheme(impl_->web_context, kIpcScheme, &Impl::on_ipc_request, impl, nullptr);
}

Desktop::~Desktop() {
  // The window goes first, because its destroy handler still writes window_ and view_ in this
  // object, and the view's handlers use assets_ and impl_, which are freed only after this body.
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (impl_->web_context) g_object_unref(impl_->web_context);
}

WebKitWebContext* Desktop::web_context() const { return impl_->web_context; }

void Desktop::open_main_window() {
  const WindowConfig& config = impl_->ctx.config.windows.front();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  if (compositing_off()) {
    WebKitUserScript* flat = webkit_user_script_new(kFlatRenderingScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, flat);
    webkit_user_script_unref(flat);
  }

  // These properties can be given only at construction, hence g_object_new with a list that ends
  // in nullptr.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web_context,
                                       "user-content-manager", content, "is-controlled-by-automation",
                                       impl_->options.controlled_by_automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (!gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // The handler reads the port and password through this pointer, so the asset server must outlive
  // the view.
  g_signal_connect(view_, "authenticate", G_CALLBACK(on_authenticate), assets_.get());

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(view_), config.min_width, config.min_height);
  if (GdkPixbuf* icon = icon_from_png(impl_->ctx.window_icon_png)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  // The container takes over the view's floating reference, so the window keeps the view alive
  // from here on.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Runs whether the user, a driver or the destructor closes the window. With both pointers null,
  // core_command answers "window not found" instead of touching a destroyed widget.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Desktop*>(self)->window_ = nullptr;
                     static_cast<Desktop*>(self)->view_ = nullptr;
                   }),
                   this);

  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + config.url).c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

}  // namespace shell

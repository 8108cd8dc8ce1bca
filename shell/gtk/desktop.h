// The desktop shell on GTK 3 + WebKitGTK 4.1: the window "main" with its web
// view, the application protocol serving the embedded interface with its
// policy, the in-process command channel, and the asset protocol routed to
// the loopback asset server.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <string>

#include "asset_server.h"
#include "command_router.h"
#include "context.h"
#include "http_plugin.h"

namespace shell {

// The application protocol and the command channel.
inline constexpr char kAppScheme[] = "marrowlake";
inline constexpr char kAppOrigin[] = "marrowlake://localhost";
inline constexpr char kIpcScheme[] = "ipc";

struct DesktopOptions {
  ProgramCommands program;
  AssetServer::Allowed asset_allowed;
  // Where the web view keeps its storage; empty: nothing is kept (tests).
  std::filesystem::path web_data_dir;
  HttpPluginOptions http;
  // The view is created under a WebDriver session's control (test program only).
  bool controlled_by_automation = false;
};

// Chooses how the window's pages are painted from what the machine offers;
// called once, before GTK starts and before any web process exists.
void choose_rendering();

class Desktop {
 public:
  Desktop(const ShellContext& context, DesktopOptions options);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Creates the window "main" from its settings and loads the host page.
  void open_main_window();

  GtkWindow* window() const { return window_; }
  GtkWindow** window_slot() { return &window_; }
  WebKitWebView* view() const { return view_; }
  WebKitWebContext* web_context() const;
  const AssetServer& asset_server() const { return *assets_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<AssetServer> assets_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// The page's bridge: window.__MARROWLAKE_IPC__.invoke(command, args).
extern const char kBridgeScript[];
// Marks the page's root with data-compositing="off".
extern const char kFlatRenderingScript[];

}  // namespace shell

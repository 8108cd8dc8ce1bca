// The window benchmark's baseline: the least a GTK + WebKitGTK program does
// to show a page, a static page from a custom scheme in one window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// A dark 29 px square (what the benchmark looks for) and a line of text.
constexpr char kPage[] =
    "<!doctype html><meta charset=utf-8><title>baseline</title>"
    "<style>body{margin:0;font:14px sans-serif;background:#fff}"
    "i{display:block;width:29px;height:29px;margin:16px;background:#111318}</style>"
    "<i></i><p>基线页面</p>";

void on_page(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bench", on_page, nullptr, nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://page/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

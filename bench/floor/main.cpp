// The floor the memory and start-up benchmarks measure the program against:
// a bare WebKitGTK window, set up as the program sets up its own (a web
// context with its own data directories and the sandboxed web process),
// showing a page of one heading and one paragraph and nothing else: no
// bundle, no bridge, no tray, no outbox.
//
// Once the page's first frame is drawn it prints the same kind of line the
// program's page prints:
//   [startup] floor drawn: origin=<Unix ms> dcl=<ms> drawn=<ms>
// and then stays open until it is sent SIGTERM or SIGINT.
//
// Usage: bench_floor <data directory>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// The page times itself as the program's page does: from the navigation's
// start (performance.timeOrigin) to DOMContentLoaded and to the frame after
// the first one that holds its content.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>floor</title>
<style>body{font-family:sans-serif;margin:2rem}</style></head>
<body><h1>Sign in</h1><p>A bare page in a bare window.</p>
<script>
addEventListener('DOMContentLoaded', () => {
  const dcl = performance.now();
  requestAnimationFrame(() => requestAnimationFrame(() => {
    console.log('[startup] floor drawn: origin=' + Math.round(performance.timeOrigin) +
      ' dcl=' + Math.round(dcl) + ' drawn=' + Math.round(performance.now()));
  }));
});
</script></body></html>)";

gboolean quit(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <data directory>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  const std::string dir = argv[1];
  const std::string cache = dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_sandbox_enabled(context, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(view, kPage, "http://floor.invalid/");
  gtk_widget_show_all(window);

  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  gtk_main();
  g_object_unref(context);
  return 0;
}

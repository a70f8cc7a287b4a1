// bare_window
//
// The reference of the start-up benchmark: a bare WebKitGTK window of the
// program's size and background showing a trivial page, with nothing of the
// program around it. It runs until it is killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><body style=\"margin:0;height:100vh;display:grid;place-items:center;"
    "background:#020617;color:#f8fafc;font:600 48px sans-serif\">Korvantis</body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 720);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new();
  const GdkRGBA dark{2.0 / 255, 6.0 / 255, 23.0 / 255, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &dark);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

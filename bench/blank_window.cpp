// The reference of the window benchmarks: the least a WebKitGTK program does
// to show a page. One undecorated, centred window of the launcher's settled
// size with one web view loading the page named by the first argument (a
// blank page without one); when the load has finished it prints "loaded
// <wall clock in microseconds>" and stays open until it is terminated, so
// that its memory and CPU can be read while idle.
#include <gtk/gtk.h>
#include <cstdio>
#include <webkit2/webkit2.h>

namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::printf("loaded %lld\n", static_cast<long long>(g_get_real_time()));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "blank");
    gtk_window_set_default_size(GTK_WINDOW(window), 1248, 752);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argc > 1 ? argv[1] : "about:blank");
    gtk_main();
    return 0;
}

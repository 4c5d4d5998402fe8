// The floor for the launch bench: the least a GTK + WebKitGTK program does to show
// a page, in a window of the player's size, centred. Its first paint and memory are
// measured from outside exactly as the player's.
//
//   lumi_bench_bare_window FILE            loads file://FILE
//   lumi_bench_bare_window --scheme FILE   loads it through a custom scheme instead

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

const char* page = nullptr;

// Answers every request of the "bench" scheme with the one page.
void serve(WebKitURISchemeRequest* request, gpointer) {
    gchar* body = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!g_file_get_contents(page, &body, &size, &error)) {
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), "text/html");
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    bool scheme = argc == 3 && std::strcmp(argv[1], "--scheme") == 0;
    if (argc != 2 && !scheme) {
        std::fprintf(stderr, "usage: lumi_bench_bare_window [--scheme] FILE\n");
        return 2;
    }
    page = argv[argc - 1];
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1160, 780);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    if (scheme) webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), "bench", serve, nullptr, nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    if (scheme) {
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
    } else {
        gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri ? uri : "about:blank");
        g_free(uri);
    }
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

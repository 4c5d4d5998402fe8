#include "app/app_delegate.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<lumi::AppDelegate> delegate;

}  // namespace

int main(int argc, char** argv) {
    lumi::AppDelegate::Options options;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--inspect") == 0) options.inspect = true;
        else if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
        else if (argv[i][0] != '-') rest.push_back(argv[i]);  // links; other options are not ours
    }

    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "lumitone: no graphical display (set DISPLAY or WAYLAND_DISPLAY and start it from a desktop session)\n");
        return 1;
    }

    g_set_prgname("lumitone");
    g_set_application_name("Lumitone");
    GtkApplication* app = gtk_application_new("org.lumitone.Lumitone", G_APPLICATION_HANDLES_OPEN);
    g_signal_connect(app, "startup", G_CALLBACK(+[](GApplication* self, gpointer data) {
                         delegate = std::make_unique<lumi::AppDelegate>(
                             GTK_APPLICATION(self), *static_cast<lumi::AppDelegate::Options*>(data));
                     }),
                     &options);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer) { delegate->activate(); }), nullptr);
    g_signal_connect(app, "open", G_CALLBACK(+[](GApplication*, GFile** files, gint count, gchar*, gpointer) {
                         std::vector<std::string> uris;
                         for (gint i = 0; i < count; ++i) {
                             char* uri = g_file_get_uri(files[i]);
                             uris.emplace_back(uri ? uri : "");
                             g_free(uri);
                         }
                         delegate->open(uris);
                     }),
                     nullptr);
    // A session manager (GNOME's) asks before the session ends, then ends the
    // application itself: what is pending is written at the question.
    g_object_set(app, "register-session", TRUE, nullptr);
    g_signal_connect(app, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer) {
                         if (delegate) delegate->sessionEnding();
                     }),
                     nullptr);
    g_signal_connect(app, "shutdown", G_CALLBACK(+[](GApplication*, gpointer) {
                         if (delegate) delegate->shutdown();
                     }),
                     nullptr);
    // The session ending, `kill` and Ctrl+C quit the way Ctrl+Q does: what is pending is written first.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal, +[](gpointer data) -> gboolean {
            if (delegate) delegate->quit();
            else g_application_quit(G_APPLICATION(data));
            return G_SOURCE_CONTINUE;
        }, app);
    }
    int status = g_application_run(G_APPLICATION(app), static_cast<int>(rest.size()), rest.data());
    // Nothing is torn down at the end: the process exits with everything it holds.
    (void)delegate.release();
    return status;
}

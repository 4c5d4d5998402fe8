// The tray menu's widgets, the ones the D-Bus menu is made from, on a player
// with the fake backend whose cover comes over real HTTPS (a loopback server
// with a certificate made at test time). Needs a display and a session bus.
#include "desktop/menu_bar.h"
#include "remote/loopback.h"
#include "unit/player_rig.h"

#include <gtk/gtk.h>

namespace lumi::test {
namespace {

// Both pointers are borrowed from the menu, so a record is good only until the menu is next
// rebuilt.
struct Shown {
    std::string label;  // "---" for a separator
    bool sensitive;
    GtkWidget* widget;
    GdkPixbuf* cover;  // the item's image when it is a picture, not an icon
};

std::vector<Shown> shownItems(GtkWidget* menu) {
    std::vector<Shown> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child; child = child->next) {
        GtkWidget* widget = GTK_WIDGET(child->data);
        // Separators are handled first because they are not image menu items, and the cast below
        // would complain about them.
        if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
            out.push_back({"---", true, widget, nullptr});
            continue;
        }
        // Stays null for an item with no image or with a named icon; the storage type is checked
        // before the pixbuf is asked for.
        GdkPixbuf* cover = nullptr;
        // GTK 3 marks image menu items as deprecated; the warning is silenced for this one call.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkWidget* image = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(widget));
        G_GNUC_END_IGNORE_DEPRECATIONS
        if (image && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PIXBUF)
            cover = gtk_image_get_pixbuf(GTK_IMAGE(image));
        out.push_back({gtk_menu_item_get_label(GTK_MENU_ITEM(widget)), gtk_widget_get_sensitive(widget) != 0, widget,
                       cover});
    }
    // Frees the list only; the widgets still belong to the menu.
    g_list_free(children);
    return out;
}

class TrayWidgets : public ::testing::Test {
protected:
    // The order matters: the certificates come first, the server uses the leaf, the player's
    // sources name the root that vouches for it, and the menu is made on the finished player.
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display (scripts/with-display)";
        certs = makeCerts();
        covers = std::make_unique<Service>(certs / "chain.pem", certs / "leaf.key");
        // A plain-text PBM of 2 by 2 pixels, so the menu has to enlarge it to 44 by 44.
        covers->route("/a.pbm", "P1\n2 2\n1 0\n0 1\n");
        Player::Sources sources;
        sources.artwork = freshFolder("artwork");
        sources.authorities = (certs / "root.pem").string();
        rig = std::make_unique<PlayerRig>(sources);
        bar = std::make_unique<MenuBar>(
            rig->player, [this] { calls.push_back("listen"); }, [this] { calls.push_back("show"); });
    }

    // Runs the player's tasks and the main context's (where the menu is rebuilt).
    void run() {
        // The player goes first, so that menu work its tasks queue is picked up by the loop below.
        // That loop never blocks and ends once nothing is ready.
        rig->run();
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    // Both queues are run before each check, so `done` sees the menu as rebuilt so far.
    bool until(const std::function<bool()>& done) {
        return eventually(
            [&] {
                run();
                return done();
            },
            60s);
    }
    std::vector<Shown> items() { return shownItems(bar->menu()); }
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const Shown& item : items()) out.push_back(item.label + (item.sensitive ? "" : " (off)"));
        return out;
    }
    // Searches the current menu on every call, because a widget kept from before a rebuild may be
    // gone. The label must match exactly, and a miss fails the test and gives null.
    GtkWidget* item(const std::string& label) {
        for (const Shown& shown : items())
            if (shown.label == label) return shown.widget;
        ADD_FAILURE() << "no item " << label;
        return nullptr;
    }

    fs::path certs;
    // Members are destroyed last to first, so the menu goes before the player it was given, and
    // the player before the server.
    std::unique_ptr<Service> covers;
    std::unique_ptr<PlayerRig> rig;
    std::unique_ptr<MenuBar> bar;
    std::vector<std::string> calls;
};

TEST_F(TrayWidgets, MenuFollowsThePlayerWithItsCoverAndRunsItsActions) {
    // These three entries close the menu in every state, so each check below spells out only the
    // head.
    const std::vector<std::string> tail = {"---", "Узнать песню   Ctrl+Alt+S", "Открыть Lumitone"};
    auto menu = [&](std::vector<std::string> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    EXPECT_EQ(labels(), menu({"Играть (off)", "Следующая (off)", "Предыдущая (off)"}));
    // Chosen anyway (a host may send the event), the disabled items do nothing.
    gtk_menu_item_activate(GTK_MENU_ITEM(item("Играть")));
    // Lets any queued effect happen before checking that there was none.
    run();
    EXPECT_FALSE(rig->player->playing());

    json raw{{"id", "ym:1"}, {"title", "Песня"}, {"artist", "Артист"}, {"duration", 200},
             {"cover", covers->url() + "/a.pbm"}};
    rig->player->setQueue({*Track::from(raw)}, 0);
    // The cover arrives some time after the track is set, so this waits for the picture itself.
    // Stopping on failure keeps the null cover from being read below.
    ASSERT_TRUE(until([&] { return !items().empty() && items()[0].cover; }))
        << "requests: " << covers->requests().size()
        << ", player's cover: " << (rig->player->nowShowing()->cover != nullptr);
    EXPECT_EQ(labels(), menu({"Песня\nАртист", "---", "Пауза", "Следующая", "Предыдущая"}));
    // Kept for the later check that the rebuilt item holds the very same pixbuf.
    GdkPixbuf* cover = items()[0].cover;
    EXPECT_EQ(gdk_pixbuf_get_width(cover), 44);
    EXPECT_EQ(gdk_pixbuf_get_height(cover), 44);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(cover));
    // Byte 3 is the alpha of the top left pixel, after its red, green and blue.
    EXPECT_EQ(gdk_pixbuf_get_pixels(cover)[3], 0) << "the corner is cut round";

    // A report with the same record leaves the widgets as they are.
    g_object_set_data(G_OBJECT(items()[0].widget), "seen", GINT_TO_POINTER(1));
    rig->player->seek(10);
    run();
    EXPECT_TRUE(g_object_get_data(G_OBJECT(items()[0].widget), "seen"));

    gtk_menu_item_activate(GTK_MENU_ITEM(item("Пауза")));
    run();
    EXPECT_FALSE(rig->player->playing());
    EXPECT_EQ(labels(), menu({"Песня\nАртист", "---", "Играть", "Следующая", "Предыдущая"}));
    // The playing state is part of the record, so pausing replaced the widgets and the mark went
    // with the old one.
    EXPECT_FALSE(g_object_get_data(G_OBJECT(items()[0].widget), "seen")) << "a changed record is built anew";
    EXPECT_EQ(items()[0].cover, cover) << "the rebuilt item keeps the cover already made";
    gtk_menu_item_activate(GTK_MENU_ITEM(item("Играть")));
    run();
    EXPECT_TRUE(rig->player->playing());

    // Pausing and resuming went straight to the player, without either callback.
    EXPECT_TRUE(calls.empty());
    gtk_menu_item_activate(GTK_MENU_ITEM(item("Узнать песню   Ctrl+Alt+S")));
    // Recognition shows the window first and then listens. Both callbacks run inside the
    // activation, so no run() is needed before the check.
    EXPECT_EQ(calls, (std::vector<std::string>{"show", "listen"}));
    calls.clear();
    gtk_menu_item_activate(GTK_MENU_ITEM(item("Открыть Lumitone")));
    gtk_menu_item_activate(GTK_MENU_ITEM(item("Песня\nАртист")));
    // The track's own item does the same as the open item: it shows the window and leaves playback
    // alone.
    EXPECT_EQ(calls, (std::vector<std::string>{"show", "show"}));
}

}  // namespace
}  // namespace lumi::test

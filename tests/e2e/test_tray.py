"""The tray item and the global hot key of the real player.

A minimal StatusNotifierWatcher (sni_watcher.py) runs on the player's bus before
the player starts; the item that registers with it is read back over D-Bus as a
tray host would read it: its properties, and its menu through com.canonical.dbusmenu
GetLayout, whose items are chosen with Event "clicked". The hot key is pressed
with xdotool on the player's own display."""

import subprocess
import unittest

from gi.repository import Gio, GLib

from harness import HERE, AppTestCase, offline_tones, wait_for

WATCHER = HERE / "sni_watcher.py"
SEP = "---"
TAIL = [("Играть", False), ("Следующая", False), ("Предыдущая", False), SEP,
        ("Узнать песню   Ctrl+Alt+S", True), ("Открыть Lumitone", True)]
LISTEN = ["link", {"url": "lumitone://listen"}]


def loaded(now, playing):
    """The menu with a track: its item, a separator, then the transport enabled."""
    return [(now, True), SEP, ("Пауза" if playing else "Играть", True), ("Следующая", True),
            ("Предыдущая", True), *TAIL[3:]]


def shown(label):
    """What a tray host shows for a dbusmenu label: "__" is one "_", a lone "_" marks
    the access key and is not shown."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


class Bus:
    """A client connection to the player's session bus."""

    def __init__(self, address):
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)

    def call(self, name, path, interface, method, parameters=None, reply=None):
        result = self.connection.call_sync(name, path, interface, method, parameters,
                                           GLib.VariantType(reply) if reply else None,
                                           Gio.DBusCallFlags.NONE, 20000, None)
        return result.unpack() if result is not None else None

    def property(self, name, path, interface, prop):
        return self.call(name, path, "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (interface, prop)), "(v)")[0]

    def close(self):
        self.connection.close_sync(None)


def start_watcher(app):
    process = subprocess.Popen(["/usr/bin/python3", str(WATCHER)], env=app.env, stdout=subprocess.PIPE, text=True)
    app.watcher = process
    line = process.stdout.readline()  # the watcher exits (and so ends the line) if it cannot own its name
    if line.strip() != "ready":
        raise RuntimeError("the StatusNotifierWatcher did not start")


class TrayMenu(AppTestCase):
    @classmethod
    def prepare(cls, app):
        offline_tones(app, {"ym_a": (440, 30), "ym_b": (660, 30)})
        start_watcher(app)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bus = Bus(cls.app.env["DBUS_SESSION_BUS_ADDRESS"])
        cls.addClassCleanup(cls.bus.close)
        registered = wait_for(lambda: cls.bus.property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                                      "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
                              timeout=60, message="the tray item to register")
        name, _, path = registered[0].partition("/")
        cls.item = (name, "/" + path)
        cls.menu = cls.item_property("Menu")
        # Links reach the page as events once it has asked for the pending one.
        cls.app.call({"method": "link.pending"})

    @classmethod
    def item_property(cls, prop):
        return cls.bus.property(cls.item[0], cls.item[1], "org.kde.StatusNotifierItem", prop)

    def layout(self):
        """(revision, [(id, properties)]) of the menu's visible top-level items."""
        revision, (_, _, children) = self.bus.call(
            self.item[0], self.menu, "com.canonical.dbusmenu", "GetLayout",
            GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        items = [(child[0], child[1]) for child in children if child[1].get("visible", True)]
        return revision, items

    def entries(self):
        """The menu as a host shows it: (label, enabled) per item, SEP per separator."""
        return [SEP if props.get("type") == "separator" else (shown(props.get("label", "")), props.get("enabled", True))
                for _, props in self.layout()[1]]

    def wait_entries(self, expected, message):
        return wait_for(lambda: self.entries() == expected, timeout=30,
                        message=f"{message}; the menu reads {self.entries()}")

    def item_id(self, label):
        for item_id, props in self.layout()[1]:
            if shown(props.get("label", "")) == label:
                return item_id, props
        raise AssertionError(f"no item {label!r} in {self.entries()}")

    def click(self, label):
        item_id, _ = self.item_id(label)
        self.bus.call(self.item[0], self.menu, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)))

    def ok(self, method, **args):
        self.assertEqual(self.app.method(method, **args), {"value": None}, method)

    def last_state(self):
        states = [payload for name, payload in self.app.events() if name == "state"]
        return states[-1] if states else None

    def wait_state(self, message, check):
        return wait_for(lambda: (lambda s: s if s and check(s) else None)(self.last_state()),
                        timeout=30, message=message)

    def window_visible(self):
        found = self.app.run("xdotool", "search", "--onlyvisible", "--name", "^Lumitone$")
        return found.returncode == 0 and found.stdout.strip() != b""

    def hide_window(self):
        self.app.run("gdbus", "call", "--session", "--dest", "org.lumitone.Lumitone", "--object-path",
                     "/org/lumitone/Lumitone", "--method", "org.gtk.Actions.Activate", "hide", "[]", "{}")
        wait_for(lambda: not self.window_visible(), message="the window to hide")

    def test_1_item_properties_and_the_menu_with_nothing_loaded(self):
        self.assertEqual(self.item_property("Id"), "lumitone")
        self.assertEqual(self.item_property("Title"), "Lumitone")
        self.assertEqual(self.item_property("Category"), "ApplicationStatus")
        self.assertEqual(self.item_property("Status"), "Active")
        self.assertEqual(self.item_property("IconName"), "audio-x-generic-symbolic")
        self.assertEqual(self.item_property("IconAccessibleDesc"), "Lumitone")
        self.assertEqual(self.entries(), TAIL)
        # With nothing loaded the transport items do nothing even when chosen.
        self.click("Следующая")
        self.app.method("player.state")
        self.assertEqual(self.entries(), TAIL)

    def test_2_menu_follows_the_player(self):
        tracks = [{"id": "ym:a", "title": "Песня_один", "artist": "Артист"},
                  {"id": "ym:b", "title": "Ж" * 36, "artist": "Я" * 36 + "ё"}]
        self.ok("player.setQueue", tracks=tracks, index=0, play=False)
        self.wait_entries(loaded("Песня_один\nАртист", False), "the paused track")
        _, props = self.item_id("Песня_один\nАртист")
        self.assertEqual(props["label"], "Песня__один\nАртист", "an underscore is sent escaped, not as an access key")
        self.assertNotIn("icon-data", props, "no cover, no image")
        icons = {shown(p.get("label", "")): p.get("icon-name") for _, p in self.layout()[1]}
        self.assertEqual(icons["Играть"], "media-playback-start-symbolic")

        self.ok("player.ticks", ms=250)
        self.ok("player.toggle")
        self.wait_entries(loaded("Песня_один\nАртист", True), "the playing track")
        self.wait_state("playing", lambda s: s["playing"] and not s["loading"] and s["position"] > 0.2)
        # Ticks report the state four times a second; an unchanged record leaves
        # the exported menu alone.
        revision = self.layout()[0]
        seen = len(self.app.events())
        wait_for(lambda: len([e for e in self.app.events()[seen:] if e[0] == "state"]) >= 4, timeout=30,
                 message="more ticks")
        self.app.method("player.state")  # and the player's main loop has passed them
        self.assertEqual(self.layout()[0], revision)
        self.assertEqual(self.entries()[2], ("Пауза", True))

        # 36 characters stay whole, 37 show 35 and "…".
        self.ok("player.next")
        self.wait_entries(loaded("Ж" * 36 + "\n" + "Я" * 35 + "…", True), "the next track")
        self.ok("player.toggle")
        self.wait_entries(loaded("Ж" * 36 + "\n" + "Я" * 35 + "…", False), "the pause")

    def test_3_menu_actions(self):
        self.ok("player.setQueue", tracks=[{"id": "ym:a", "title": "Первая", "artist": "А"},
                                           {"id": "ym:b", "title": "Вторая", "artist": "Б"}], index=0)
        self.wait_entries(loaded("Первая\nА", True), "the playing track")
        self.wait_state("playing", lambda s: s["playing"] and s["index"] == 0)

        self.click("Пауза")
        self.wait_state("the pause from the menu", lambda s: not s["playing"])
        self.assertFalse(self.app.method("player.state")["value"]["playing"])
        self.wait_entries(loaded("Первая\nА", False), "the menu after the pause")

        self.click("Следующая")
        state = self.wait_state("the next track from the menu", lambda s: s["index"] == 1)
        self.wait_entries(loaded("Вторая\nБ", state["playing"]), "the menu of the next track")
        self.click("Предыдущая")
        state = self.wait_state("the previous track from the menu", lambda s: s["index"] == 0)
        self.wait_entries(loaded("Первая\nА", state["playing"]), "the menu of the previous track")
        if state["playing"]:
            self.click("Пауза")
            self.wait_state("the pause from the menu", lambda s: not s["playing"])
            self.wait_entries(loaded("Первая\nА", False), "the menu after the pause")
        self.click("Играть")
        self.wait_state("playing from the menu", lambda s: s["playing"])
        self.wait_entries(loaded("Первая\nА", True), "the menu while playing")

        # "Узнать песню" brings the window forward and hands the page the link.
        before = len(self.app.events())
        self.hide_window()
        self.click("Узнать песню   Ctrl+Alt+S")
        wait_for(lambda: LISTEN in self.app.events()[before:], message="the listen link")
        wait_for(self.window_visible, message="the window to come back")

        # "Открыть Lumitone" and the now-playing item only show the window.
        for label in ("Открыть Lumitone", "Первая\nА"):
            self.hide_window()
            seen = len(self.app.events())
            self.click(label)
            wait_for(self.window_visible, message=f"the window shown by {label!r}")
            self.app.method("player.state")
            self.assertNotIn(LISTEN, self.app.events()[seen:], label)


class NoTrayHost(AppTestCase):
    """No StatusNotifierWatcher on the bus: the player runs on, and the hot key works."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.call({"method": "link.pending"})

    def test_hot_key_hands_the_page_the_listen_link(self):
        self.assertEqual(self.app.method("player.state"), {"value": None})
        for presses in (1, 2):
            result = self.app.run("xdotool", "key", "ctrl+alt+s")
            self.assertEqual(result.returncode, 0, result.stderr)
            wait_for(lambda: self.app.events().count(LISTEN) == presses, timeout=30,
                     message=f"the listen link #{presses}; events: {self.app.events()}")
        # Other keys with those modifiers are not taken.
        self.app.run("xdotool", "key", "ctrl+alt+d")
        self.app.run("xdotool", "key", "ctrl+alt+s")
        wait_for(lambda: self.app.events().count(LISTEN) == 3, timeout=30, message="the third press")
        self.assertEqual([e for e in self.app.events() if e[0] == "link"], [LISTEN] * 3)


if __name__ == "__main__":
    unittest.main()

"""The player as an MPRIS media player on the run's own session bus, driven by real
clients: playerctl reads and controls it, gdbus calls it and `gdbus monitor` records
its signals, while offline files play into a fakesink that keeps real time."""

import re
import subprocess
import time
import unittest

from harness import AppTestCase, offline_tones, stop, wait_for

NAME = "org.mpris.MediaPlayer2.lumitone"
PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"

TRACKS = [
    {"id": "ym:a", "title": "Первая", "artist": "Исполнитель А", "duration": 30},
    {"id": "ym:b", "title": "Вторая", "artist": "Исполнитель Б", "duration": 30},
    {"id": "ym:c", "title": "Третья", "artist": "Исполнитель В", "duration": 30},
]



class Mpris(AppTestCase):
    @classmethod
    def prepare(cls, app):
        offline_tones(app, {t["id"].replace(":", "_"): (hz, 30) for t, hz in zip(TRACKS, (440, 550, 660))}, "96k")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Every signal the player sends on the bus, line-buffered into a file.
        cls.signals = cls.app.root / "signals.txt"
        out = open(cls.signals, "wb")
        cls.monitor = subprocess.Popen(
            ["stdbuf", "-oL", "gdbus", "monitor", "--session", "--dest", NAME, "--object-path", PATH],
            env=cls.app.env, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        cls.addClassCleanup(stop, cls.monitor)

    def ctl(self, *args):
        done = self.app.run("playerctl", "-p", "lumitone", *args)
        return done.stdout.decode().strip()

    def gdbus(self, interface_method, *args):
        return self.app.run("gdbus", "call", "--session", "--dest", NAME, "--object-path", PATH,
                            "--method", interface_method, *args)

    def meta(self, key):
        return self.ctl("metadata", key)

    def position(self):
        text = self.ctl("position")
        return float(text) if text else -1.0

    def states(self):
        return [payload for name, payload in self.app.events() if name == "state"]

    def seen(self, pattern):
        return re.search(pattern, self.signals.read_text(errors="replace"))

    def ok(self, method, **args):
        self.assertEqual(self.app.method(method, **args), {"value": None}, method)

    def test_clients_read_and_control_the_player(self):
        # On the bus from the start, with nothing to show yet.
        wait_for(lambda: self.ctl("status") == "Stopped", timeout=60, message="the player on the bus")
        identity = self.app.run("gdbus", "call", "--session", "--dest", NAME, "--object-path", PATH, "--method",
                                "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2", "Identity")
        self.assertEqual(identity.stdout.decode().strip(), "(<'Lumitone'>,)")

        self.ok("player.setQueue", tracks=TRACKS, index=0)
        wait_for(lambda: self.meta("xesam:title") == "Первая", message="the title")
        self.assertEqual(self.meta("xesam:artist"), "Исполнитель А")
        self.assertEqual(self.meta("mpris:trackid").strip("'"), "/org/lumitone/track/ym_3aa")
        self.assertEqual(self.meta("mpris:artUrl"), "")  # no cover
        wait_for(lambda: self.ctl("status") == "Playing", message="Playing")
        # The length in microseconds: the track's, then the file's own.
        self.assertAlmostEqual(int(self.meta("mpris:length")) / 1e6, 30, delta=0.5)

        first = self.position()
        wait_for(lambda: self.position() > first + 0.5, message="the position to move")

        # Pause and resume from the desktop: the page hears of it too.
        self.ctl("play-pause")
        wait_for(lambda: self.ctl("status") == "Paused", message="Paused")
        wait_for(lambda: not self.states()[-1]["playing"], message="the page to see the pause")
        paused = self.position()
        time.sleep(1)
        self.assertAlmostEqual(self.position(), paused, delta=0.3)  # it stands still
        self.ctl("play-pause")
        wait_for(lambda: self.ctl("status") == "Playing", message="Playing again")
        wait_for(lambda: self.states()[-1]["playing"], message="the page to see the resume")

        # An absolute position, reported with Seeked.
        self.ctl("position", "12")
        wait_for(lambda: 12 <= self.position() < 20, message="the position to be 12")
        wait_for(lambda: self.seen(r"Player\.Seeked \(int64 1[2-9]\d{6},\)"), message="Seeked")
        wait_for(lambda: any(s["position"] >= 12 for s in self.states()[-3:]), message="the page to see the seek")

        self.ctl("next")
        wait_for(lambda: self.meta("xesam:title") == "Вторая", message="the next track")
        self.assertEqual(self.meta("xesam:artist"), "Исполнитель Б")
        wait_for(lambda: self.states()[-1]["id"] == "ym:b", message="the page to see the next track")

        # Back within the first three seconds: the previous track (paused first, so
        # that the position cannot pass three seconds on a slow machine).
        self.ctl("pause")
        wait_for(lambda: self.ctl("status") == "Paused", message="Paused on the second")
        self.ctl("position", "1")
        wait_for(lambda: 0.5 < self.position() < 2, message="the position to be 1")
        self.ctl("previous")
        wait_for(lambda: self.meta("xesam:title") == "Первая", message="the previous track")
        wait_for(lambda: self.ctl("status") == "Playing", message="the previous track to play")

        # Relative seeks: forward from where it is; past the end is the next track.
        self.ctl("position", "20+")
        wait_for(lambda: self.position() >= 20, message="a relative seek")
        self.ctl("position", "60+")
        wait_for(lambda: self.meta("xesam:title") == "Вторая", message="a seek past the end to move on")

        # What the desktop saw change, as signals.
        wait_for(lambda: self.seen(r"PropertiesChanged \('org\.mpris\.MediaPlayer2\.Player', \{[^}]*'PlaybackStatus': <'Paused'>"),
                 message="PropertiesChanged with PlaybackStatus")
        wait_for(lambda: self.seen(r"PropertiesChanged \('org\.mpris\.MediaPlayer2\.Player', \{[^}]*'Metadata': <\{[^}]*'xesam:title': <'Вторая'>"),
                 message="PropertiesChanged with Metadata")
        self.assertFalse(self.seen(r"'Position'"), "Position is polled, never signalled")

    def window_visible(self):
        found = self.app.run("xdotool", "search", "--onlyvisible", "--name", "^Lumitone$")
        return found.returncode == 0 and found.stdout.strip() != b""

    def test_root_interface_and_unsupported_calls(self):
        # Raise brings back a hidden window.
        wait_for(self.window_visible, message="the window")
        self.app.run("gdbus", "call", "--session", "--dest", "org.lumitone.Lumitone", "--object-path",
                     "/org/lumitone/Lumitone", "--method", "org.gtk.Actions.Activate", "hide", "[]", "{}")
        wait_for(lambda: not self.window_visible(), message="the window to hide")
        raise_ = self.gdbus("org.mpris.MediaPlayer2.Raise")
        self.assertEqual(raise_.returncode, 0, raise_.stderr)
        wait_for(self.window_visible, message="Raise to show the window")

        opened = self.gdbus(PLAYER + ".OpenUri", "file:///tmp/x.mp3")
        self.assertNotEqual(opened.returncode, 0)
        self.assertIn("NotSupported", opened.stderr.decode())
        props = self.app.run("gdbus", "call", "--session", "--dest", NAME, "--object-path", PATH, "--method",
                             "org.freedesktop.DBus.Properties.GetAll", "org.mpris.MediaPlayer2")
        text = props.stdout.decode()
        for expected in ("'CanRaise': <true>", "'CanQuit': <false>", "'HasTrackList': <false>",
                         "'DesktopEntry': <'org.lumitone.Lumitone'>"):
            self.assertIn(expected, text)


if __name__ == "__main__":
    unittest.main()

"""The window's own frame on Wayland: Weston's desktop shell nested in Xvfb, driven
with xdotool through Weston's window like a person would. A Wayland client has no
X window to ask for its frame, so the window is found on the screen by its page's
colour; the player runs without DISPLAY, so any X11 call it made would fail."""

import os
import subprocess
import time
import unittest

from test_window import EXE, SCREEN, Desktop, Player, near, wait_for

# Prints the X screen's pixels (RGB rows) and its row stride: GDK in a child of its
# own, so a display that goes away with its test cannot end this process.
SHOT = """
import sys, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
root = Gdk.get_default_root_window()
shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
sys.stdout.buffer.write(b"%d %d\\n" % (shot.get_rowstride(), shot.get_n_channels()) + shot.get_pixels())
"""

PAGE_COLOUR = bytes((0x20, 0x30, 0x40))  # the test page's background
SOCKET = "wayland-lumi"


class WestonDesktop(Desktop):
    """Xvfb with Weston (x11 backend, desktop shell) filling it, and a session bus."""

    def start_window_manager(self):
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = runtime
        log = open(os.path.join(self.root, "weston.log"), "ab")
        weston = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--shell=desktop-shell.so", f"--socket={SOCKET}",
             "--idle-time=0", f"--width={SCREEN[0]}", f"--height={SCREEN[1]}"],
            env=self.env, stdout=log, stderr=log)
        log.close()
        self.procs.append(weston)
        wait_for(lambda: os.path.exists(os.path.join(runtime, SOCKET)) or weston.poll() is not None,
                 timeout=60.0, what="Weston")
        if weston.poll() is not None:
            raise AssertionError("Weston ended at start")
        # GNOME's window-button layout, read by GTK through GSettings on Wayland.
        settings = os.path.join(self.env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w", encoding="utf-8") as f:
            f.write("[org/gnome/desktop/wm/preferences]\nbutton-layout='menu:minimize,maximize,close'\n")
        self.player_env = dict(self.env, GDK_BACKEND="wayland", WAYLAND_DISPLAY=SOCKET, GSETTINGS_BACKEND="keyfile")
        del self.player_env["DISPLAY"]

    def screen(self):
        """The screen as (pixels, row stride, bytes a pixel)."""
        out = subprocess.run(["/usr/bin/python3", "-c", SHOT], env=self.env, capture_output=True, check=True,
                             timeout=30).stdout
        head, pixels = out.split(b"\n", 1)
        stride, channels = map(int, head.split())
        return pixels, stride, channels


def find_colour(row, colour, channels, last=False):
    """The pixel index of the first (or last) pixel of `colour` in a row of pixels."""
    at = row.rfind(colour) if last else row.find(colour)
    while at >= 0 and at % channels:
        at = row.rfind(colour, 0, at + len(colour) - 1) if last else row.find(colour, at + 1)
    return -1 if at < 0 else at // channels


class WaylandPlayer(Player):
    """The player on Wayland: the same process handling, its frame read from the screen."""

    def __init__(self, desktop, *args):  # not super's: that one waits for an X window
        self.desktop = desktop
        self.proc = subprocess.Popen([EXE, *args], env=desktop.player_env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def geometry(self):
        """The page's rectangle on the screen (x, y, width, height), or None when not shown."""
        pixels, stride, channels = self.desktop.screen()
        top = bottom = None
        left, right = SCREEN[0], -1
        for y in range(0, SCREEN[1], 2):
            row = pixels[y * stride:y * stride + SCREEN[0] * channels]
            first = find_colour(row, PAGE_COLOUR, channels)
            if first < 0:
                continue
            top = y if top is None else top
            bottom = y
            left = min(left, first)
            right = max(right, find_colour(row, PAGE_COLOUR, channels, last=True))
        if top is None or right - left < 50:
            return None
        return left, top, right - left + 1, bottom - top + 2

    def settle(self, predicate, what, timeout=30.0):
        seen = []

        def check():
            geometry = self.geometry()
            seen[:] = [geometry]
            return geometry if geometry and predicate(geometry) else None
        try:
            return wait_for(check, timeout=timeout, step=0.2, what=what)
        except AssertionError as e:
            raise AssertionError(f"{e}; the window was at {seen}") from None

    def alive(self):
        return self.proc.poll() is None


class WaylandWindowTest(unittest.TestCase):
    def setUp(self):
        self.desktop = WestonDesktop()
        self.addCleanup(self.desktop.close)
        self.player = WaylandPlayer(self.desktop)
        self.addCleanup(self.player.stop)
        self.first = self.player.settle(lambda g: near(g[2], 1160, 16), "the window on the screen", timeout=60.0)

    def x(self, *args):
        return self.desktop.x("xdotool", *args)

    def marks(self, geometry):
        """Centres of the drawn things along the strip (window buttons), left to right."""
        x, y, w, _ = geometry
        pixels, stride, channels = self.desktop.screen()
        drawn = set()
        for row_y in range(y + 4, y + 26):
            row = pixels[row_y * stride:row_y * stride + SCREEN[0] * channels]
            drawn.update(px for px in range(x, x + w) if row[px * channels:px * channels + 3] != PAGE_COLOUR)
        groups = []
        for px in sorted(drawn):
            if groups and px - groups[-1][1] <= 4:
                groups[-1][1] = px
            else:
                groups.append([px, px])
        return [(a + b) // 2 for a, b in groups]

    def click(self, at_x, at_y, repeat=1):
        self.x("mousemove", "--sync", str(at_x), str(at_y))
        time.sleep(0.1)
        self.x("click", "--repeat", str(repeat), "--delay", "80", "1")

    def maximised(self, g):
        # The desktop shell's panel keeps the top of the output.
        return g[2] >= SCREEN[0] - 10 and g[3] >= SCREEN[1] - 60

    def second_launch(self):
        done = subprocess.run([EXE], env=self.desktop.player_env, timeout=30, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_drag_strip_moves_and_double_click_maximises(self):
        x, y, w, h = self.first
        self.x("mousemove", "--sync", str(x + 300), str(y + 12))
        self.x("mousedown", "1")
        # Up and to the right, so the whole window stays on the screen.
        for step in range(1, 11):
            self.x("mousemove", "--sync", str(x + 300 + 15 * step), str(y + 12 - 6 * step))
            time.sleep(0.02)
        self.x("mouseup", "1")
        moved = self.player.settle(lambda g: near(g[0], x + 150, 20) and near(g[1], y - 60, 20), "the dragged position")
        # A press without moving leaves the window where it is.
        self.click(moved[0] + 300, moved[1] + 12)
        time.sleep(0.6)
        self.assertEqual(self.player.geometry()[:2], moved[:2])
        # Double click: maximise; again: back to the frame before.
        self.click(moved[0] + 300, moved[1] + 12, repeat=2)
        big = self.player.settle(self.maximised, "maximised")
        time.sleep(1.0)  # a separate double click, not the third and fourth of one
        self.click(big[0] + 400, big[1] + 12, repeat=2)
        self.player.settle(lambda g: near(g[2], w) and near(g[3], h), "restored")
        self.assertTrue(self.player.alive())

    def test_window_buttons_maximise_close_and_minimise(self):
        # The layout the desktop asks for (GNOME's setting): menu, then minimise,
        # maximise and close at the right end, after the player's own menu button.
        marks = self.marks(self.first)
        self.assertGreaterEqual(len(marks), 3, marks)
        maximise, close = marks[-2:]
        y = self.first[1] + 14
        self.click(maximise, y)
        big = self.player.settle(self.maximised, "maximised by its button")
        self.click(self.marks(big)[-2], big[1] + 14)
        self.player.settle(lambda g: near(g[2], self.first[2]) and near(g[3], self.first[3]), "restored by its button")
        self.click(close, y)
        wait_for(lambda: self.player.geometry() is None, timeout=20.0, step=0.2, what="the window to close")
        self.assertTrue(self.player.alive(), "closing the window must not end the player")
        self.second_launch()
        shown = self.player.settle(lambda g: near(g[2], self.first[2]), "the window back after closing")
        # Last, as Weston's shell has no way back from a minimised window.
        self.click(self.marks(shown)[-3], shown[1] + 14)
        wait_for(lambda: self.player.geometry() is None, timeout=20.0, step=0.2, what="the window to be minimised")
        self.assertTrue(self.player.alive())

    def test_right_click_on_the_strip_leaves_the_window_as_it_was(self):
        # The window menu is the compositor's to show (Weston's shell has none): the
        # request must neither move the window nor end the player.
        x, y, _, _ = self.first
        self.x("mousemove", "--sync", str(x + 300), str(y + 12))
        self.x("click", "3")
        time.sleep(1.0)
        self.x("key", "Escape")
        self.assertTrue(self.player.alive())
        self.assertEqual(self.player.geometry(), self.first)


if __name__ == "__main__":
    unittest.main()

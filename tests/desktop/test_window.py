"""The real window on a real (virtual) desktop: a private Xvfb with the openbox window
manager and a private D-Bus session, driven with xdotool like a person would."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ.get("LUMITONE_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
EXE = os.path.abspath(os.path.join(BUILD, "lumitone"))
SCREEN = (1600, 1000)

PAGE = """<!doctype html><meta charset="utf-8"><title>window test</title>
<style>body{margin:0;background:#203040} input{position:absolute;top:200px;left:100px;width:400px}</style>
<input id="field" value="Текст для копии">
<script>
// Keeps a log in the library file, so the test can see loads and links from outside.
const call = (method, args) => window.webkit.messageHandlers.lumi.postMessage({method, args: args || {}});
let log = null;
const early = [];
const save = () => call('store.save', {data: JSON.stringify(log)});
window.__lumi = function (name, payload) {
  if (name !== 'link') return;
  if (log) { log.links.push(payload.url); save(); } else early.push(payload.url);
};
call('store.load').then((text) => {
  log = text ? JSON.parse(text) : {loads: 0, links: []};
  log.loads += 1;
  log.links.push(...early);
  return call('link.pending');
}).then((link) => {
  if (link) log.links.push('pending ' + link);
  save();
});
</script>
"""


def wait_for(condition, timeout=20.0, step=0.05, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


class Desktop:
    """Xvfb + openbox + a D-Bus session bus, all private to one test class."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="lumi-desktop-")
        self.procs = []
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                                 "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        os.close(write)
        self.procs.append(xvfb)
        with os.fdopen(read) as pipe:
            number = pipe.readline().strip()
        self.env = dict(os.environ)
        self.env.pop("WAYLAND_DISPLAY", None)
        for name in ("data", "cache", "config"):
            os.makedirs(os.path.join(self.root, name))
        web = os.path.join(self.root, "resources", "web")
        os.makedirs(web)
        with open(os.path.join(web, "index.html"), "w", encoding="utf-8") as f:
            f.write(PAGE)
        self.env.update(DISPLAY=f":{number}", NO_AT_BRIDGE="1", LUMITONE_RESOURCES=os.path.join(self.root, "resources"),
                        XDG_DATA_HOME=os.path.join(self.root, "data"), XDG_CACHE_HOME=os.path.join(self.root, "cache"),
                        XDG_CONFIG_HOME=os.path.join(self.root, "config"), GDK_BACKEND="x11")
        bus = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, check=True, env=self.env).stdout.split()
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus[0]
        self.bus_pid = int(bus[1])
        try:
            self.start_window_manager()
        except BaseException:
            self.close()
            raise

    def start_window_manager(self):
        # On a busy machine openbox can take long to claim the screen, or exit when it
        # loses a race with the X server's start; start it again rather than fail.
        for _ in range(3):
            wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
            self.procs.append(wm)
            wait_for(lambda: wm.poll() is not None or
                     self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False).find("window id") >= 0,
                     timeout=60.0, what="the window manager")
            if wm.poll() is None:
                return
        raise AssertionError("the window manager exits at start")

    def x(self, *args, check=True):
        done = subprocess.run(list(args), env=self.env, capture_output=True, text=True)
        if check and done.returncode != 0:
            raise AssertionError(f"{args} failed: {done.stderr}")
        return done.stdout

    def close(self):
        for proc in reversed(self.procs):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        try:
            os.kill(self.bus_pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        shutil.rmtree(self.root, ignore_errors=True)


class Player:
    def __init__(self, desktop, *args):
        self.desktop = desktop
        self.proc = subprocess.Popen([EXE, *args], env=desktop.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.window = wait_for(self.find_window, what="the player's window")

    def find_window(self, visible=True):
        args = ["xdotool", "search", "--pid", str(self.proc.pid)]
        if visible:
            args.insert(2, "--onlyvisible")
        out = self.desktop.x(*args, "--name", "^Lumitone$", check=False).split()
        return out[0] if out else None

    def geometry(self):
        # The frame the window manager placed: position of the client window on the root.
        out = self.desktop.x("xdotool", "getwindowgeometry", "--shell", self.window)
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def settle(self, predicate, what):
        """Waits until the window's geometry passes `predicate`; returns that geometry."""
        def check():
            geometry = self.geometry()
            return geometry if predicate(geometry) else None
        return wait_for(check, what=what)

    def key(self, combo):
        # Real key presses (XTEST) to the focused window, as a keyboard would send them.
        self.desktop.x("xdotool", "windowactivate", "--sync", self.window, check=False)
        self.desktop.x("xdotool", "key", "--clearmodifiers", combo)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def near(a, b, slack=12):
    return abs(a - b) <= slack


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def start(self, *args):
        player = Player(self.desktop, *args)
        self.addCleanup(player.stop)
        return player

    def settings(self):
        path = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "lumitone", "settings.json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def test_first_window_is_centred_and_keeps_its_minimum(self):
        player = self.start()
        x, y, w, h = player.settle(lambda g: near(g[2], 1160) and near(g[3], 780), "the first size")
        self.assertTrue(near(x, (SCREEN[0] - w) // 2, 12) and near(y, (SCREEN[1] - h) // 2, 12), (x, y, w, h))
        self.desktop.x("xdotool", "windowsize", player.window, "100", "100")
        time.sleep(0.5)
        _, _, w, h = player.geometry()
        self.assertGreaterEqual(w, 400 - 2)
        self.assertGreaterEqual(h, 640 - 2)

    def test_drag_strip_moves_and_double_click_maximises(self):
        player = self.start()
        x, y, w, h = player.settle(lambda g: near(g[2], 1160), "the first size")
        d = self.desktop
        # Drag from the strip, away from the buttons at its right end.
        d.x("xdotool", "mousemove", "--sync", str(x + 300), str(y + 12))
        d.x("xdotool", "mousedown", "1")
        for step in range(1, 11):
            d.x("xdotool", "mousemove", "--sync", str(x + 300 + 15 * step), str(y + 12 + 8 * step))
        d.x("xdotool", "mouseup", "1")
        moved = player.settle(lambda g: near(g[0], x + 150, 20) and near(g[1], y + 80, 20), "the dragged position")
        # A press without moving leaves the window where it is.
        d.x("xdotool", "mousemove", "--sync", str(moved[0] + 300), str(moved[1] + 12), "click", "1")
        time.sleep(0.6)
        self.assertEqual(player.geometry()[:2], moved[:2])
        # Double click: maximise; again: back to the frame before.
        d.x("xdotool", "mousemove", "--sync", str(moved[0] + 300), str(moved[1] + 12), "click", "--repeat", "2",
            "--delay", "80", "1")
        player.settle(lambda g: g[2] >= SCREEN[0] - 10 and g[3] >= SCREEN[1] - 40, "maximised")
        time.sleep(0.8)  # a separate double click, not the third and fourth of one
        gx, gy, _, _ = player.geometry()
        d.x("xdotool", "mousemove", "--sync", str(gx + 300), str(gy + 12), "click", "--repeat", "2", "--delay", "80", "1")
        player.settle(lambda g: near(g[2], w) and near(g[3], h), "restored")

    def test_close_hides_and_a_second_launch_shows_the_same_window(self):
        player = self.start()
        before = player.settle(lambda g: near(g[2], 1160), "the first size")
        player.key("ctrl+w")
        wait_for(lambda: player.find_window() is None, what="the window to hide")
        self.assertIsNone(player.proc.poll(), "closing the window must not end the player")
        second = subprocess.run([EXE], env=self.desktop.env, timeout=30, capture_output=True)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(wait_for(player.find_window, what="the window again"), player.window)
        after = player.geometry()
        self.assertTrue(all(near(a, b) for a, b in zip(before, after)), (before, after))

    def test_frame_is_remembered_across_launches(self):
        player = self.start()
        player.settle(lambda g: near(g[2], 1160), "the first size")
        self.desktop.x("xdotool", "windowsize", player.window, "900", "700")
        self.desktop.x("xdotool", "windowmove", player.window, "40", "60")
        player.settle(lambda g: near(g[2], 900) and near(g[0], 40, 20), "the new frame")
        time.sleep(1.0)  # the frame is written once resizing settles
        player.key("ctrl+q")
        self.assertEqual(player.proc.wait(20), 0)
        saved = self.settings()["main"]
        self.assertTrue(near(saved["width"], 900) and near(saved["height"], 700), saved)
        again = self.start()
        again.settle(lambda g: near(g[2], 900) and near(g[3], 700) and near(g[0], 40, 20) and near(g[1], 60, 30),
                     "the remembered frame")

    def test_edit_keys_reach_the_page(self):
        player = self.start()
        x, y, _, _ = player.settle(lambda g: near(g[2], 1160), "the first size")

        def copy():
            # Repeated until the page has loaded its field: select all and copy with the keyboard.
            self.desktop.x("xdotool", "mousemove", "--sync", str(x + 200), str(y + 210), "click", "1")
            player.key("ctrl+a")
            player.key("ctrl+c")
            time.sleep(0.3)
            return self.desktop.x("xclip", "-selection", "clipboard", "-o", check=False)

        self.assertEqual(wait_for(copy, step=0.5, what="the copied text"), "Текст для копии")

    def page_log(self):
        path = os.path.join(self.desktop.env["XDG_DATA_HOME"], "Lumi", "library.json")
        try:
            with open(path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait_log(self, predicate, what):
        return wait_for(lambda: (lambda log: log if log and predicate(log) else None)(self.page_log()), what=what)

    def test_links_reach_the_running_player(self):
        # A link given at start waits for the page; later ones, from a browser through the
        # desktop entry, arrive as events.
        player = self.start("lumitone://first")
        self.wait_log(lambda log: log["links"] == ["pending lumitone://first"], "the pending link")
        installer = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "install-desktop-entry")
        subprocess.run([installer, EXE], env=self.desktop.env, check=True, timeout=60)
        subprocess.run(["xdg-open", "lumitone://listen"], env=self.desktop.env, check=True, timeout=60)
        self.wait_log(lambda log: log["links"][-1:] == ["lumitone://listen"], "the link event")
        subprocess.run([EXE, "https://example.invalid/", "lumitone://second", "lumitone://third"],
                       env=self.desktop.env, check=True, timeout=30)
        log = self.wait_log(lambda log: log["links"][-1:] == ["lumitone://second"], "the second link")
        self.assertEqual(log["loads"], 1)
        self.assertIsNone(player.proc.poll())

    def test_page_is_loaded_again_when_its_process_ends(self):
        player = self.start()
        self.wait_log(lambda log: log["loads"] == 1, "the first load")
        children = subprocess.run(["pgrep", "-P", str(player.proc.pid), "-f", "WebKitWebProcess"],
                                  capture_output=True, text=True).stdout.split()
        self.assertTrue(children, "the page runs in a web process of its own")
        for pid in children:
            os.kill(int(pid), signal.SIGKILL)
        log = self.wait_log(lambda log: log["loads"] == 2, "the page to load again")
        self.assertEqual(log["links"], [])  # asking again finds nothing pending
        self.assertIsNone(player.proc.poll())

    def test_corrupt_settings_do_not_stop_the_start(self):
        folder = os.path.join(self.desktop.env["XDG_CONFIG_HOME"], "lumitone")
        os.makedirs(folder)
        with open(os.path.join(folder, "settings.json"), "wb") as f:
            f.write(b'{"main": {"width": "wide", \xff')
        player = self.start()
        player.settle(lambda g: near(g[2], 1160) and near(g[3], 780), "the first size")


if __name__ == "__main__":
    unittest.main()

"""Runs the real player under a WebDriver session, each run in its own world.

Every `App` gets a private X display (Xvfb), a private D-Bus session bus, its own
XDG folders and resources folder (holding the test page of web/), and its own
WebKitWebDriver. Nothing is shared between runs, so test modules may run in
parallel: GtkApplication ids and clipboards cannot collide.

    cd tests/e2e && LUMITONE_BUILD=<build dir> /usr/bin/python3 -m unittest -v test_links

LUMITONE_BUILD defaults to the repository's build/.

With LUMITONE_E2E_WAYLAND=1 the player runs on Wayland instead: a real Weston
nested in the run's Xvfb (x11 backend), GDK_BACKEND=wayland, no X11 for the player.
"""

import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from webdriver import Driver, WebDriverError

HERE = Path(__file__).resolve().parent
BUILD = Path(os.environ.get("LUMITONE_BUILD", HERE.parent.parent / "build")).resolve()
BINARY = BUILD / "lumitone"
TEST_WEB = HERE / "web"
# The real web UI as the build made it.
BUILT_WEB = BUILD / "resources" / "web"

# The run's display server for the player: "x11" (Xvfb) or "wayland" (Weston in Xvfb).
WAYLAND = os.environ.get("LUMITONE_E2E_WAYLAND") == "1"

# Marks every process started for one run (the driver, the player, its web
# processes, the bus), so teardown can find exactly those and no others.
MARKER = "LUMITONE_E2E_RUN"


def wait_for(condition, timeout=20.0, interval=0.05, message="condition"):
    """Polls `condition` until it returns a truthy value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {message}")
        time.sleep(interval)



def tone(path, hz, seconds, bitrate="192k"):
    """A stereo sine MP3 made with ffmpeg, for the player to play."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"sine=frequency={hz}:duration={seconds}:sample_rate=44100", "-ac", "2", "-b:a", bitrate,
                    str(path)], check=True, timeout=120)


def offline_tones(app, tones, bitrate="192k"):
    """Sine MP3s in the app's offline folder, {file stem: (hz, seconds)}, played
    into a fakesink that keeps real time."""
    app.env["LUMITONE_AUDIO_SINK"] = "fakesink sync=true"
    offline = app.data / "Lumi" / "offline"
    offline.mkdir(parents=True, exist_ok=True)
    for stem, (hz, seconds) in tones.items():
        tone(offline / (stem + ".mp3"), hz, seconds, bitrate)


def stop(process, grace=10):
    """Ends a child process: politely first, then for good."""
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_xvfb():
    """A private X display; returns (process, display name)."""
    read_end, write_end = os.pipe()
    process = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    try:
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            if select.select([read_end], [], [], 0.5)[0]:
                chunk = os.read(read_end, 64)
                if not chunk:
                    break
                number += chunk
    finally:
        os.close(read_end)
    number = number.decode().strip()
    if not number.isdigit():
        process.kill()
        process.wait()
        raise RuntimeError("Xvfb did not report a display")
    # The number can come before the server accepts connections.
    def accepts():
        with socket.socket(socket.AF_UNIX) as s:
            try:
                s.connect(f"/tmp/.X11-unix/X{number}")
                return True
            except OSError:
                return process.poll() is not None
    wait_for(accepts, timeout=30, message="Xvfb to accept connections")
    if process.poll() is not None:
        raise RuntimeError("Xvfb ended at start")
    return process, f":{number}"


def start_weston(env, root, backend="x11-backend.so"):
    """A Weston compositor for this run; returns (process, socket name). The x11
    backend opens a window on env's DISPLAY and gives a seat with pointer and
    keyboard; the headless one offers no input seat at all."""
    name = f"wayland-{root.name}"
    log = open(root / "weston.log", "ab")
    # The kiosk shell needs no helper client of its own (the desktop shell's panel
    # cannot start without a seat); every window gets the whole output.
    shell = "kiosk-shell.so" if backend == "headless-backend.so" else "desktop-shell.so"
    process = subprocess.Popen(
        ["weston", f"--backend={backend}", f"--shell={shell}", f"--socket={name}", "--idle-time=0",
         "--width=1600", "--height=1000"],
        env=env, stdout=log, stderr=log)
    log.close()
    socket_path = Path(env["XDG_RUNTIME_DIR"]) / name
    wait_for(lambda: socket_path.exists() or process.poll() is not None, timeout=30, message="Weston to start")
    if process.poll() is not None:
        tail = (root / "weston.log").read_text(errors="replace")[-2000:]
        raise RuntimeError(f"Weston ended at start:\n{tail}")
    return process, name


def marked_processes(mark):
    """Ids of the processes whose environment carries this run's marker."""
    needle = f"{MARKER}={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def end_processes(pids, grace=5.0):
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        while pids and time.monotonic() < deadline:
            pids = [p for p in pids if _alive(p)]
            time.sleep(0.05)
        if not pids:
            return


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except (OSError, IndexError):
        return False


class App:
    """The player running under WebDriver with the test page as its web UI.

    `args` are extra command-line arguments given to the first launch (after
    --automation). `prepare(app)` may fill the folders before the player starts.
    """

    def __init__(self, args=(), prepare=None, web=TEST_WEB, module=False, binary=None, weston=None):
        # `weston`: run on Wayland on a Weston with this backend ("headless-backend.so"
        # has no input seat at all) whatever LUMITONE_E2E_WAYLAND says.
        self._weston_backend = weston or ("x11-backend.so" if WAYLAND else None)
        # `binary`: an installed player, run with its own installed resources.
        self.binary = Path(binary) if binary else BINARY
        self._installed = binary is not None
        self._web_source = Path(web)
        self._module = module
        self.root = Path(tempfile.mkdtemp(prefix="lumitone-e2e-"))
        self.mark = self.root.name
        self._xvfb = self._driver_process = self._weston = None
        self.session = None
        try:
            self._start(list(args), prepare)
        except BaseException:
            self.close()
            raise

    # Folders of this run.
    @property
    def data(self):
        return self.root / "data"

    @property
    def resources(self):
        return self.root / "resources"

    @property
    def web(self):
        return self.resources / "web"

    @property
    def library_file(self):
        return self.data / "Lumi" / "library.json"

    def _start(self, args, prepare):
        if not self.binary.exists():
            raise RuntimeError(f"{self.binary} is missing: build first (or set LUMITONE_BUILD)")
        for name in ("data", "config", "cache", "runtime"):
            (self.root / name).mkdir(mode=0o700)
        if not self._installed:
            shutil.copytree(self._web_source, self.web)
        if self._module:
            # The real music module as the build made it.
            for name in ("lib", "runtime", "config.json"):
                (self.resources / name).symlink_to(BUILD / "resources" / name)

        self._xvfb, self.display = start_xvfb()
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update({
            MARKER: self.mark,
            "DISPLAY": self.display,
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "XDG_DATA_HOME": str(self.root / "data"),
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "XDG_CACHE_HOME": str(self.root / "cache"),
            "XDG_RUNTIME_DIR": str(self.root / "runtime"),
        })
        if not self._installed:
            env["LUMITONE_RESOURCES"] = str(self.resources)
        if self._weston_backend:
            self._weston, socket_name = start_weston(env, self.root, self._weston_backend)
            env.update({"WAYLAND_DISPLAY": socket_name, "GDK_BACKEND": "wayland"})
        bus = subprocess.run(
            ["dbus-daemon", "--session", "--fork", "--print-address=1", f"--address=unix:dir={self.root}"],
            env=env, capture_output=True, text=True, timeout=30, check=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.strip().splitlines()[0]
        self.env = env

        if prepare:
            prepare(self)
        self._start_driver()
        self._open(args)

    def _open(self, args):
        try:
            self.session = self.driver.new_session(
                {"webkitgtk:browserOptions": {"binary": str(self.binary), "args": ["--automation", *args]}}, timeout=90)
        except (OSError, WebDriverError) as failure:
            log = (self.root / "webdriver.log").read_text(errors="replace")[-2000:]
            raise RuntimeError(f"no WebDriver session: {failure}\nplayer and driver output:\n{log}") from failure
        self.session.set_timeouts(script=30000)
        wait_for(lambda: self.execute("return document.readyState") == "complete", message="the page to load")

    def _start_driver(self):
        for _ in range(3):  # the chosen port may be taken by a parallel run in the meantime
            port = free_port()
            log = open(self.root / "webdriver.log", "ab")
            self._driver_process = subprocess.Popen(
                ["WebKitWebDriver", f"--port={port}"], env=self.env, stdout=log, stderr=log)
            log.close()
            self.driver = Driver(port)
            deadline = time.monotonic() + 20
            while self._driver_process.poll() is None and time.monotonic() < deadline:
                try:
                    self.driver.status()
                    if self._driver_process.poll() is None:  # ours answered, not a stranger on the port
                        return
                except (OSError, WebDriverError):
                    time.sleep(0.05)
            self._driver_process.kill()
            self._driver_process.wait()
        raise RuntimeError("WebKitWebDriver did not start")

    def close(self):
        if self.session:
            try:
                self.session.delete()
            except (OSError, WebDriverError):
                pass
            self.session = None
        if self._driver_process:
            stop(self._driver_process)
        end_processes(marked_processes(self.mark))
        if self._weston:
            stop(self._weston)
        if self._xvfb:
            stop(self._xvfb)
        shutil.rmtree(self.root, ignore_errors=True)

    # Driving the page.
    def execute(self, script, *args):
        return self.session.execute(script, *args)

    def execute_async(self, script, *args):
        return self.session.execute_async(script, *args)

    def call(self, body):
        """Posts `body` to the bridge from the page; returns {"value": v} or {"error": text}."""
        return self.execute_async("window.__call(arguments[0]).then(arguments[1])", body)

    def method(self, name, **args):
        return self.call({"method": name, "args": args})

    def events(self):
        return self.execute("return window.__events")

    def clipboard(self):
        """The clipboard's text, read with the display server's own tool. On Weston,
        which has no clipboard protocol for tools, wl-paste takes the keyboard focus
        with a surface of its own, and the player cannot set the clipboard again
        until it has the focus back: read once per run there."""
        command = ["wl-paste", "--no-newline"] if self._weston_backend else ["xclip", "-selection", "clipboard", "-o"]
        result = self.run(*command)
        if result.returncode != 0:
            raise AssertionError(result.stderr.decode(errors="replace"))
        return result.stdout.decode("utf-8")

    def launch(self, *args, timeout=30):
        """A second start of the player in the same desktop session, as a link opener would do it."""
        return subprocess.run([str(self.binary), *args], env=self.env, capture_output=True, text=True, timeout=timeout)

    def run(self, *command, timeout=30, **kwargs):
        """Any helper program on this run's display and bus."""
        return subprocess.run(list(command), env=self.env, capture_output=True, timeout=timeout, **kwargs)

    def restart(self, args=()):
        """Ends the player (and its web processes and music module) and starts it again
        in the same world: same folders, data, config and cache, same display and bus."""
        self.session.delete()
        self.session = None
        keep = {self._driver_process.pid}

        def player_processes():
            found = []
            for pid in marked_processes(self.mark):
                try:
                    exe = os.readlink(f"/proc/{pid}/exe")
                except OSError:
                    continue
                if pid not in keep and (exe == str(self.binary) or "WebKit" in exe or exe.endswith("/java")):
                    found.append(pid)
            return found

        try:
            wait_for(lambda: not [p for p in player_processes() if _alive(p)], timeout=30,
                     interval=0.1, message="the player to end")
        except AssertionError:
            end_processes(player_processes())
        self._open(list(args))

    # The real web UI (BUILT_WEB): the page has no test helpers, so everything goes
    # through WebDriver and the page's own bridge.
    def bridge(self, method, **args):
        """Calls the native side from the page as the UI does; {"value": v} or {"error": text}."""
        return self.execute_async(
            "window.webkit.messageHandlers.lumi.postMessage(arguments[0])"
            ".then(v => arguments[1]({value: v === undefined ? null : v}), e => arguments[1]({error: String(e)}))",
            {"method": method, "args": args})

    def wait_css(self, css, timeout=30, visible=True, message=None):
        """The first element matching `css` once it exists (the first shown one, unless visible=False)."""
        script = ("return [...document.querySelectorAll(arguments[0])]"
                  ".find(e => !arguments[1] || e.getClientRects().length > 0) || null")
        def find():
            try:
                return self.execute(script, css, visible)
            except WebDriverError as failure:
                if failure.error == "stale element reference":  # replaced while it was being returned
                    return None
                raise
        return wait_for(find, timeout=timeout, interval=0.1, message=message or f"{css!r} to appear")

    def wait_gone(self, css, timeout=30, message=None):
        wait_for(lambda: not self.execute("return !!document.querySelector(arguments[0])", css),
                 timeout=timeout, interval=0.1, message=message or f"{css!r} to go away")

    def click_css(self, css, timeout=30):
        """A real pointer click (WebDriver element click) on the first element matching `css`;
        tried again while the element is still moving in or covered."""
        def attempt():
            try:
                element = self.wait_css(css, timeout=timeout)
                # WebKit's driver does not always scroll nested scrollers for a click.
                self.execute("arguments[0].scrollIntoView({block: 'nearest'})", element)
                self.session.click(element)
                return True
            except WebDriverError as failure:
                if failure.error in ("element click intercepted", "element not interactable",
                                     "stale element reference", "no such element"):
                    return False
                raise
        wait_for(attempt, timeout=timeout, interval=0.2, message=f"a click on {css!r}")

    def type_css(self, css, text, timeout=30):
        """Real key input into the element matching `css`."""
        self.session.send_keys(self.wait_css(css, timeout=timeout), text)

    def text(self, css):
        """The shown text of the first element matching `css`, or None."""
        return self.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null", css)

    def wait_text(self, css, check, timeout=30, message=None):
        """Polls the text of `css` until `check(text)` holds; returns the text."""
        return wait_for(lambda: (lambda t: [t] if t is not None and check(t) else None)(self.text(css)),
                        timeout=timeout, interval=0.1, message=message or f"the text of {css!r}")[0]


class AppTestCase(unittest.TestCase):
    """One player for the whole class; its tests must not disturb each other."""

    launch_args = ()

    @classmethod
    def prepare(cls, app):
        pass

    @classmethod
    def make_app(cls):
        return App(cls.launch_args, cls.prepare)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app = cls.make_app()
        cls.addClassCleanup(cls.app.close)

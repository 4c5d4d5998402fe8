"""Quitting writes what is pending first: SIGTERM (as the session's end or `kill`
sends it) announces the quit to the page, which writes its library save and
answers; the window frame is written; a page that never answers does not hold
the quit up. Kills at random moments leave whole files."""

import json
import os
import random
import select
import signal
import subprocess
import time
import unittest

from harness import HERE, WAYLAND, App, _alive, marked_processes, wait_for

# The page's side of the quit, as the web UI does it: write, then answer.
ANSWER_QUIT = """
const before = window.__lumi;
window.__lumi = function (name, payload) {
  before(name, payload);
  if (name !== 'quit') return;
  window.__call({method: 'store.save', args: {data: 'written at quit'}})
    .then(() => window.__call({method: 'app.quitReady'}));
};
"""


def player_pid(app):
    for pid in marked_processes(app.mark):
        try:
            if os.readlink(f"/proc/{pid}/exe") == str(app.binary):
                return pid
        except OSError:
            pass
    raise AssertionError("the player is not running")


class Quit(unittest.TestCase):
    def setUp(self):
        self.app = App()
        self.addCleanup(self.app.close)
        self.pid = player_pid(self.app)

    def terminate_and_wait(self, timeout=15):
        os.kill(self.pid, signal.SIGTERM)
        wait_for(lambda: not _alive(self.pid), timeout=timeout, message="the player to quit")

    def settings(self):
        path = self.app.root / "config" / "lumitone" / "settings.json"
        return json.loads(path.read_text()) if path.exists() else {}

    def test_sigterm_lets_the_page_write_and_writes_the_frame(self):
        self.app.execute(ANSWER_QUIT)
        if not WAYLAND:
            found = self.app.run("xdotool", "search", "--onlyvisible", "--name", "^Lumitone$")
            window = found.stdout.split()[0].decode()
            before = self.app.execute("return innerWidth")
            self.app.run("xdotool", "windowsize", window, "1013", "707")
            wait_for(lambda: self.app.execute("return innerWidth") != before, message="the resize")
        # At once: the frame's own half-second pause has not passed yet.
        self.terminate_and_wait()
        self.assertEqual(self.app.library_file.read_text(), "written at quit")
        if not WAYLAND:
            # The window's own size (GTK's client-side frame may add its margins).
            self.assertAlmostEqual(self.settings()["main"]["width"], 1013, delta=80)

    def test_a_page_that_never_answers_does_not_hold_the_quit(self):
        started = time.monotonic()
        self.terminate_and_wait(timeout=20)
        self.assertLess(time.monotonic() - started, 15)
        self.assertFalse(self.app.library_file.exists())


def start_session_manager(app):
    process = subprocess.Popen(["/usr/bin/python3", str(HERE / "session_manager.py")], env=app.env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    app.session_manager = process
    if next_line(process) != "ready":
        raise RuntimeError("the stand-in session manager did not start")


def next_line(process, timeout=30):
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline().strip() if ready else None


def wait_line(process, expected, timeout=30):
    """Reads the stand-in's lines until `expected` (other clients register too)."""
    end = time.monotonic() + timeout
    seen = []
    while time.monotonic() < end:
        line = next_line(process, max(0.1, end - time.monotonic()))
        if line == expected:
            return
        seen.append(line)
    raise AssertionError(f"no {expected!r} from the session manager; saw {seen}")


APP_ID = "org.lumitone.Lumitone"


class SessionEnd(unittest.TestCase):
    """GNOME's session manager asks its clients before the session ends, then ends them."""

    def test_the_question_writes_what_is_pending_and_the_end_quits(self):
        app = App(prepare=start_session_manager)
        self.addCleanup(app.close)
        manager, pid = app.session_manager, player_pid(app)
        wait_line(manager, f"registered {APP_ID}")
        app.execute(ANSWER_QUIT)
        manager.stdin.write(f"QueryEndSession {APP_ID}\n")
        manager.stdin.flush()
        wait_line(manager, f"response {APP_ID} true")
        wait_for(lambda: app.library_file.exists() and app.library_file.read_text() == "written at quit",
                 timeout=15, message="the page's save at the question")
        time.sleep(0.5)
        self.assertTrue(_alive(pid), "the question alone must not end the player (the end may be cancelled)")
        manager.stdin.write(f"EndSession {APP_ID}\n")
        manager.stdin.flush()
        wait_line(manager, f"response {APP_ID} true")
        wait_for(lambda: not _alive(pid), timeout=15, message="the player to quit at the session's end")


class KilledAtRandomMoments(unittest.TestCase):
    def test_files_are_whole_after_a_term_in_the_middle_of_saves(self):
        rng = random.Random(20261217)
        for round_ in range(3):
            with self.subTest(round=round_):
                app = App()
                try:
                    pid = player_pid(app)
                    # A burst of saves, each a whole document; the kill lands among them.
                    app.execute("""
                      let n = 0;
                      const next = () => { n += 1; const text = JSON.stringify({n, pad: 'x'.repeat(200000)});
                        window.__call({method: 'store.save', args: {data: text}}).then(() => { if (n < 400) next(); }); };
                      next();""")
                    time.sleep(rng.uniform(0.05, 0.6))
                    os.kill(pid, signal.SIGTERM)
                    wait_for(lambda: not _alive(pid), timeout=20, message="the player to quit")
                    text = app.library_file.read_text()
                    document = json.loads(text)
                    self.assertGreaterEqual(document["n"], 1)
                    self.assertEqual(len(document["pad"]), 200000)
                    leftovers = [p.name for p in app.library_file.parent.iterdir() if p.name.startswith(".library.json.")]
                    self.assertEqual(leftovers, [])
                finally:
                    app.close()


if __name__ == "__main__":
    unittest.main()

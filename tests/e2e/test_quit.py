"""Quitting writes what is pending first: SIGTERM (as the session's end or `kill`
sends it) announces the quit to the page, which writes its library save and
answers; the window frame is written; a page that never answers does not hold
the quit up. Kills at random moments leave whole files."""

import json
import os
import random
import signal
import time
import unittest

from harness import WAYLAND, App, _alive, marked_processes, wait_for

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

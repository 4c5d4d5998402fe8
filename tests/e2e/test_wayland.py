"""The player on Wayland where the compositor offers no input seat at all (Weston's
headless backend): no pointer, no keyboard. It must start, load its page, answer
the bridge and keep running; a bare GTK window does."""

import unittest

from harness import App, _alive, marked_processes


class WithoutAnInputSeat(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = App(weston="headless-backend.so")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def player_running(self):
        import os
        for pid in marked_processes(self.app.mark):
            try:
                if os.readlink(f"/proc/{pid}/exe") == str(self.app.binary) and _alive(pid):
                    return True
            except OSError:
                pass
        return False

    def test_starts_answers_and_keeps_running(self):
        self.assertEqual(self.app.execute("return document.readyState"), "complete")
        for body, expected in [
            ({"method": "link.pending"}, {"value": None}),
            ({"method": "app.theme", "args": {"dark": False}}, {"value": None}),
            ({"method": "share.text", "args": {"text": "без мыши и клавиатуры"}}, {"value": None}),
            ({"method": "store.load"}, {"value": None}),
        ]:
            with self.subTest(body=body):
                self.assertEqual(self.app.call(body), expected)
        # A later launch hands its link over and shows the window again.
        self.assertEqual(self.app.launch("lumitone://listen").returncode, 0)
        self.assertEqual(self.app.call({"method": "link.pending"}), {"value": None})
        self.assertTrue(self.player_running())


class ClipboardOnWeston(unittest.TestCase):
    """The clipboard on a real Wayland seat (Weston's x11 backend), read once."""

    def test_shared_text_reaches_the_wayland_clipboard(self):
        app = App(weston="x11-backend.so")
        self.addCleanup(app.close)
        text = "Песня — исполнитель \U0001F3B6\ntwo lines"
        self.assertEqual(app.call({"method": "share.text", "args": {"text": text}}), {"value": None})
        self.assertEqual(app.clipboard(), text)


if __name__ == "__main__":
    unittest.main()

"""Deep links handed to the running player by later launches, before and after the page is ready."""

import itertools
import unittest

from harness import AppTestCase, wait_for

PENDING = {"method": "link.pending"}


def settle(app):
    """Returns once the player's main loop has handled everything sent to it before.

    A second launch hands its link over D-Bus and exits without waiting for the
    player; a property read is answered from the player's main loop, after the
    calls that reached it earlier.
    """
    result = app.run("gdbus", "call", "--session", "--dest", "org.lumitone.Lumitone",
                     "--object-path", "/org/lumitone/Lumitone",
                     "--method", "org.freedesktop.DBus.Properties.Get", "org.gtk.Application", "Busy")
    assert result.returncode == 0, result.stderr


class LinkAtFirstLaunch(AppTestCase):
    launch_args = ("lumitone://first",)

    def test_link_from_the_first_launch_waits_for_the_page(self):
        self.assertEqual(self.app.call(PENDING), {"value": "lumitone://first"})
        self.assertEqual(self.app.call(PENDING), {"value": None})
        self.assertEqual(self.app.events(), [])


class LinksBeforeReady(AppTestCase):
    def test_latest_link_is_held_until_asked_then_links_become_events(self):
        for link in ("lumitone://a", "lumitone://b"):
            self.assertEqual(self.app.launch(link).returncode, 0)
        settle(self.app)
        self.assertEqual(self.app.events(), [], "nothing is sent before the page asks")

        self.assertEqual(self.app.call(PENDING), {"value": "lumitone://b"})
        self.assertEqual(self.app.call(PENDING), {"value": None})

        self.assertEqual(self.app.launch("lumitone://c").returncode, 0)
        wait_for(lambda: self.app.events(), message="the link event")
        settle(self.app)
        self.assertEqual(self.app.events(), [["link", {"url": "lumitone://c"}]])
        self.assertEqual(self.app.call(PENDING), {"value": None})


class LinksAfterReady(AppTestCase):
    sentinels = itertools.count()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.app.call(PENDING)

    def deliver(self, *args):
        """Launches with `args` and returns the events that launch caused.

        A link launched afterwards marks the end: events arrive in launch order,
        so whatever the first launch caused has arrived once the marker has.
        """
        self.app.execute("window.__events = []")
        self.assertEqual(self.app.launch(*args).returncode, 0)
        marker = f"lumitone://marker/{next(self.sentinels)}"
        self.assertEqual(self.app.launch(marker).returncode, 0)
        events = wait_for(lambda: (lambda e: e if e and e[-1] == ["link", {"url": marker}] else None)(self.app.events()),
                          message=f"the event of {marker}")
        return events[:-1]

    def test_which_links_of_a_launch_reach_the_page(self):
        cases = [
            ("one link", ["lumitone://listen"], ["lumitone://listen"]),
            ("first of two", ["lumitone://d", "lumitone://e"], ["lumitone://d"]),
            ("other schemes skipped", ["https://example.com/x", "file:///tmp/a.mp3", "lumitone://f"],
             ["lumitone://f"]),
            ("no link of ours", ["https://example.com/", "mailto:someone@example.com"], []),
            ("no arguments", [], []),
            ("scheme compared exactly", ["lumitonex://g", "LUMITONE://h"], []),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.deliver(*args), [["link", {"url": link}] for link in expected])

    def test_link_text_reaches_the_page_unchanged(self):
        # Quotes, a backslash, a line break, script-closing text, line separators
        # and non-ASCII text: the event must stay one well-formed call.
        link = 'lumitone://play?q="a\\b\'\n</script>\u2028\u2029Ёж \U0001F3B5&x=%22'
        self.assertEqual(self.deliver(link), [["link", {"url": link}]])

    def test_reloaded_page_stays_ready(self):
        self.app.session.navigate("lumi://app/index.html")
        self.assertEqual(self.app.call(PENDING), {"value": None})
        self.assertEqual(self.deliver("lumitone://after-reload"), [["link", {"url": "lumitone://after-reload"}]])


if __name__ == "__main__":
    unittest.main()

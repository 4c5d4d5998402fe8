"""The real UI's promises to the window and its users: the event callback survives a
reload, nothing clickable under the window's drag strip, every control named; and
song recognition from a deep link, with a live test source as the microphone and
no service to answer."""

import re
import unittest

from harness import wait_for
from music import BY_TITLE, ESCAPE, NIGHT, UiCase, go, menu_item, posts, row, search, spy

MIC = "audiotestsrc is-live=true wave=sine freq=440"
OVERLAY = '[data-testid="listen-overlay"]'
FAILURE = '[data-testid="listen-failure"]'

# Interactive elements, and the first one of them found in the drag strip.
INTERACTIVE = ("button, a[href], input:not([type=hidden]), select, textarea, [onclick], [tabindex]:not([tabindex='-1']),"
               " [role=button], [role=slider], [role=checkbox], [role=switch], [role=menuitem], [role=tab], [role=link]")

IN_STRIP = """
const sel = arguments[0], found = [];
for (let y = 1; y < 28; y += 3)
  for (let x = 1; x < innerWidth; x += 12) {
    const e = document.elementFromPoint(x, y);
    const hit = e && e.closest(sel);
    if (hit) found.push([x, y, hit.outerHTML.slice(0, 100)]);
  }
for (const e of document.querySelectorAll(sel)) {
  const r = e.getBoundingClientRect();
  if (r.width && r.height && getComputedStyle(e).visibility !== 'hidden' && r.top < 28 && r.bottom > 0)
    found.push(['top', Math.round(r.top), e.outerHTML.slice(0, 100)]);
}
return found.slice(0, 10);
"""

UNNAMED = """
const sel = arguments[0];
const text = (e) => (e ? (e.innerText || e.textContent || '').trim() : '');
function name(e) {
  const label = e.getAttribute('aria-label');
  if (label && label.trim()) return label.trim();
  const by = e.getAttribute('aria-labelledby');
  if (by) {
    const t = by.split(/\\s+/).map(id => text(document.getElementById(id))).join(' ').trim();
    if (t) return t;
  }
  if (e.labels && [...e.labels].some(l => text(l))) return 'label';
  if (['INPUT', 'SELECT', 'TEXTAREA'].includes(e.tagName)) return e.getAttribute('title') || '';
  return text(e) || e.getAttribute('title') || (e.querySelector('img[alt]:not([alt=""])') ? 'img' : '');
}
return [...document.querySelectorAll(sel)]
  .filter(e => e.getClientRects().length && getComputedStyle(e).visibility !== 'hidden' && !e.closest('[aria-hidden=true]'))
  .filter(e => !name(e))
  .map(e => e.outerHTML.slice(0, 140));
"""


def listen_env(app):
    app.env["LUMITONE_MIC_SOURCE"] = MIC


class Contract(UiCase):
    prepare = classmethod(lambda cls, app: listen_env(app))

    def test_event_callback_is_there_after_load_and_after_reload(self):
        app = self.app
        self.assertEqual(app.execute("return typeof window.__lumi"), "function")
        app.execute("location.reload()")
        wait_for(lambda: app.execute("return document.readyState === 'complete' && !!document.querySelector('main h1')"),
                 timeout=30, message="the reloaded page")
        self.assertEqual(app.execute("return typeof window.__lumi"), "function")
        # And events reach it: the player's state drives the player bar again.
        search(app, "Salt", BY_TITLE["Salt Wind"])
        app.click_css(f'{row(BY_TITLE["Salt Wind"])} [data-testid="track-play"]')
        app.wait_text('[data-testid="now-title"]', lambda t: t == "Salt Wind", timeout=60)
        app.bridge("player.toggle")

    def test_drag_strip_is_free_and_every_control_is_named(self):
        app = self.app
        # Screens with their controls shown, in the two layouts (side navigation; bottom tabs).
        screens = [
            ("home", lambda: go(app, "home")),
            ("search", lambda: search(app, NIGHT, BY_TITLE["Огни"])),
            ("album", lambda: app.click_css('[data-testid="album-card"]')),
            ("menu", lambda: (search(app, "Tidal", BY_TITLE["Tidal"]),
                              app.click_css(f'{row(BY_TITLE["Tidal"])} [data-testid="track-menu"]'),
                              app.wait_css('[role="menuitem"]'))),
            ("library", lambda: (app.session.keys(ESCAPE), go(app, "library"))),
            ("library tracks", lambda: (app.click_css('[data-testid="view-tracks"]'),
                                        app.wait_css("main [data-testid='track-row']"),
                                        app.click_css("main [data-testid='track-row'] .main"),
                                        app.wait_css("main [data-testid='selection-bar']"))),
            ("library artists", lambda: app.click_css('[data-testid="view-artists"]')),
            ("library albums", lambda: app.click_css('[data-testid="view-albums"]')),
            ("library genres", lambda: (app.click_css('[data-testid="view-genres"]'), app.wait_css("main [data-testid='genre-card']"))),
            ("genre", lambda: (app.click_css("main [data-testid='genre-card']"), app.wait_css("main [data-testid='track-row']"))),
            ("library folders", lambda: (go(app, "library"), app.click_css('[data-testid="view-folders"]'),
                                         app.click_css("main [data-testid='folder-entry']"),
                                         app.wait_css("main [data-testid='breadcrumb'] button"))),
            ("offline", lambda: go(app, "offline")),
            ("import", lambda: go(app, "import")),
            ("account", lambda: go(app, "account")),
            ("settings", lambda: go(app, "settings")),
            ("queue", lambda: app.click_css('[data-testid="open-queue"]')),
            ("lyrics", lambda: app.click_css('[data-testid="open-lyrics"]')),
            ("effects", lambda: app.click_css('[data-testid="open-effects"]')),
            ("add to playlist", lambda: (search(app, "Tidal", BY_TITLE["Tidal"]),
                                         menu_item(app, BY_TITLE["Tidal"], "Добавить в плейлист…"),
                                         app.wait_css('[data-testid="add-to-playlist"]'))),
            ("listen", lambda: (app.session.keys(ESCAPE), app.wait_gone('[data-testid="add-to-playlist"]'),
                                app.launch("lumitone://listen"), app.wait_css(OVERLAY))),
        ]
        search(app, "Огни", BY_TITLE["Огни"])
        app.click_css(f'{row(BY_TITLE["Огни"])} [data-testid="track-play"]')
        app.wait_text('[data-testid="now-title"]', lambda t: t == "Огни", timeout=60)
        app.bridge("player.toggle")
        for width, height in ((1160, 780), (400, 640)):
            app.session.set_window_rect(width, height)
            wait_for(lambda: app.execute("return innerWidth") <= width, message="the window size")
            for name, open_screen in screens:
                with self.subTest(screen=name, width=width):
                    open_screen()
                    app.wait_css("main h1")
                    self.assertEqual(app.execute(IN_STRIP, INTERACTIVE), [], "clickable in the drag strip")
                    self.assertEqual(app.execute(UNNAMED, INTERACTIVE), [], "controls without a name")
            app.session.keys(ESCAPE)
            app.wait_gone(OVERLAY)
        app.session.set_window_rect(1160, 780)

    def test_listen_link_to_the_running_player(self):
        app = self.app
        go(app, "home")
        spy(app)
        self.assertEqual(app.launch("lumitone://listen").returncode, 0)
        app.wait_css(OVERLAY)
        self.assertEqual(app.execute(f"return document.querySelector('{OVERLAY}').getAttribute('role')"), "dialog")
        self.assertEqual(app.execute(f"return document.querySelector('{OVERLAY}').getAttribute('aria-label')"),
                         "Распознавание песни")
        # The microphone records (a live test tone), then the service cannot be reached.
        app.wait_text(OVERLAY, lambda t: "Слушаю" in t or "Узнаю" in t or "Не " in t, timeout=30)
        record = wait_for(lambda: [p for p in posts(app, "mic.record") if "reply" in p], timeout=60,
                          message="the recording to end")[0]
        self.assertIn("value", record["reply"], record["reply"])
        self.assertGreater(len(record["reply"]["value"]), 1000, "a Base64 clip")
        sent = [p for p in posts(app, "send") if p["body"]["args"].get("path") == "/api/recognize"]
        self.assertEqual(len(sent), 1)
        # Whatever went wrong has its own heading; each is a failure screen with a way to try again.
        app.wait_css(FAILURE, timeout=90)
        text = app.text(OVERLAY)
        self.assertRegex(text, "[а-яА-Я]{4}")
        self.assertNotRegex(text, re.compile(r"undefined|null|\[object|Error:|TypeError", re.I))
        self.assertIn("Ещё раз", text)
        app.session.keys(ESCAPE)
        app.wait_gone(OVERLAY)


class ListenAtStart(UiCase):
    launch_args = ("lumitone://listen",)
    prepare = classmethod(lambda cls, app: listen_env(app))

    def test_link_given_at_start_opens_the_overlay_when_the_page_is_ready(self):
        app = self.app
        app.wait_css(OVERLAY)
        app.wait_css(FAILURE, timeout=90)
        app.session.keys(ESCAPE)
        app.wait_gone(OVERLAY)
        app.wait_css("main h1")


if __name__ == "__main__":
    unittest.main()

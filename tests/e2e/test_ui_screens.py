"""Screenshots of the main screens in the light and dark theme, wide and narrow, for
people to look at: saved to $LUMITONE_SCREENSHOTS or <build>/screenshots as
<theme>-<width>x<height>-<screen>.png. Only checks that each screen rendered."""

import json
import os
import time
import unittest
from pathlib import Path

from harness import BUILD, wait_for
from music import BY_TITLE, ESCAPE, NIGHT, SONGS, SYNCED, UiCase, click_text, go, search, wait_state

OUT = Path(os.environ.get("LUMITONE_SCREENSHOTS") or BUILD / "screenshots")
SIZES = [(1160, 780), (400, 640)]
PLAYLIST = "pl-screens"


def track(song):
    """A track as the module describes it, enough for the library file."""
    return {"id": song.id, "title": song.title, "artist": song.artist, "album": song.album, "albumArtist": song.artist,
            "duration": song.seconds, "cover": f"/api/cover?id={song.id}", "track": song.number, "disc": 0,
            "year": song.year, "format": song.file.rsplit(".", 1)[1], "lyrics": song is SYNCED, "source": "local",
            "artistId": "", "albumId": ""}


def library(app):
    now = int(time.time() * 1000)
    doc = {"format": "lumitone-library", "version": 1,
           "playlists": [{"id": PLAYLIST, "name": "Музыка для прогулки", "created": now, "updated": now,
                          "tracks": [track(s) for s in SONGS[:6]]}],
           "liked": [track(SONGS[1]), track(SONGS[5])], "settings": {"theme": "light"}}
    app.library_file.parent.mkdir(parents=True, exist_ok=True)
    app.library_file.write_text(json.dumps(doc, ensure_ascii=False), encoding="utf-8")
    app.env["LUMITONE_MIC_SOURCE"] = "audiotestsrc is-live=true wave=sine"


SETTLE = """
const done = arguments[0];
const images = [...document.images].filter(i => !i.complete);
Promise.all([document.fonts.ready, ...images.map(i => new Promise(r => { i.onload = i.onerror = r; }))])
  .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
setTimeout(() => done(false), 5000);
"""


class Screens(UiCase):
    prepare = classmethod(lambda cls, app: library(app))

    def size(self, width, height):
        """Makes the page itself (not the window with any frame) this size."""
        app = self.app
        inner = lambda: app.execute("return [innerWidth, innerHeight]")
        rect = [width, height]
        for attempt in range(4):
            app.session.set_window_rect(*rect)
            try:
                wait_for(lambda: inner() == [width, height], timeout=10, message="the page size")
                return
            except AssertionError:
                pass
            # Once the resize has settled, make up for the frame around the page.
            seen = wait_for(lambda: (lambda a, b: a if a == b else None)(inner(), inner()), message="a steady size")
            rect = [max(200, rect[0] + width - seen[0]), max(200, rect[1] + height - seen[1])]
        self.assertEqual(inner(), [width, height])

    def theme(self, name):
        go(self.app, "settings")
        click_text(self.app, "label", {"light": "Светлая", "dark": "Тёмная"}[name])
        wait_for(lambda: self.app.execute("return document.documentElement.dataset.theme") == name,
                 message=f"the {name} theme")

    def shot(self, label, heading=True):
        app = self.app
        if heading:
            text = app.wait_text("main h1", lambda t: len(t) > 0, message=f"the heading of {label}")
            self.assertTrue(text)
        try:
            app.execute_async(SETTLE)
        except Exception:
            pass
        OUT.mkdir(parents=True, exist_ok=True)
        (OUT / f"{self.current}-{label}.png").write_bytes(app.session.screenshot())

    def test_screens(self):
        app = self.app
        # Something in the queue, paused on a line of the synced lyrics; one download.
        search(app, NIGHT, SYNCED)
        app.click_css('[data-testid="play-all"]')
        wait_state(app, lambda s: s["id"] == SYNCED.id and s["position"] > 6, message="a few lines in")
        app.bridge("player.toggle")
        wait_state(app, lambda s: not s["playing"], message="the pause")
        tidal = app.bridge("api", path="/api/search?q=Tidal")["value"]["tracks"][0]
        app.bridge("offline.download", track=tidal)
        wait_for(lambda: app.bridge("offline.list")["value"]["items"], timeout=60, message="the download")

        screens = [
            ("home", lambda: go(app, "home")),
            ("search", lambda: search(app, "Blue", BY_TITLE["Tidal"])),
            ("album", lambda: (search(app, NIGHT, SYNCED), app.click_css('[data-testid="album-card"]'))),
            ("queue", lambda: app.click_css('[data-testid="open-queue"]')),
            ("lyrics", lambda: app.click_css('[data-testid="open-lyrics"]')),
            ("effects", lambda: app.click_css('[data-testid="open-effects"]')),
            ("library", lambda: go(app, "library")),
            ("playlist", lambda: app.click_css(f'[data-testid="playlist-card"][data-id="{PLAYLIST}"] .open')),
            ("library-tracks", lambda: (go(app, "library"), app.click_css('[data-testid="view-tracks"]'), app.wait_css("main [data-testid='track-row']"))),
            ("library-artists", lambda: (app.click_css('[data-testid="view-artists"]'), app.wait_css("main [data-testid='artist-card']"))),
            ("library-albums", lambda: (app.click_css('[data-testid="view-albums"]'), app.wait_css("main [data-testid='album-card']"))),
            ("library-genres", lambda: (app.click_css('[data-testid="view-genres"]'), app.wait_css("main [data-testid='genre-card']"))),
            ("genre", lambda: (app.click_css("main [data-testid='genre-card']"), app.wait_css("main [data-testid='track-row']"))),
            ("library-folders", lambda: (go(app, "library"), app.click_css('[data-testid="view-folders"]'),
                                         app.click_css("main [data-testid='folder-entry']"),
                                         app.wait_css("main [data-testid='breadcrumb'] button"))),
            ("offline", lambda: go(app, "offline")),
            ("settings", lambda: go(app, "settings")),
            ("account", lambda: go(app, "account")),
        ]
        for theme in ("light", "dark"):
            self.theme(theme)
            for width, height in SIZES:
                self.size(width, height)
                self.current = f"{theme}-{width}x{height}"
                for name, open_screen in screens:
                    with self.subTest(theme=theme, size=(width, height), screen=name):
                        open_screen()
                        self.shot(name)
                with self.subTest(theme=theme, size=(width, height), screen="listen"):
                    go(app, "home")
                    self.assertEqual(app.launch("lumitone://listen").returncode, 0)
                    app.wait_text('[data-testid="listen-overlay"]', lambda t: "Слушаю" in t)
                    self.shot("listen", heading=False)
                    app.wait_css('[data-testid="listen-failure"]', timeout=90)
                    self.shot("listen-failed", heading=False)
                    app.session.keys(ESCAPE)
                    app.wait_gone('[data-testid="listen-overlay"]')


if __name__ == "__main__":
    unittest.main()

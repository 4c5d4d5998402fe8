"""The user's own things through the real UI: downloads for offline play, playlists
kept across restarts, and a library file that cannot be read left untouched."""

import json
import unittest

from harness import wait_for
from music import (BY_TITLE, ESCAPE, PLAYLIST_NAME, PLAYLIST_SONGS, UiCase, click_text, go, menu_item, row,
                   search)

BROKEN = b'{"format": "lumitone-library", "version": 1, "playlists": [{"id": "p1", "name": "\xd0\x9c\xd0\xbe\xd0\xb9",'


def library_json(app):
    """The saved library, or None while there is none or it is being replaced."""
    try:
        return json.loads(app.library_file.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


class Downloads(UiCase):
    def offline_files(self):
        """The audio files in the offline folder (beside them: its index and queue)."""
        folder = self.app.data / "Lumi" / "offline"
        return {p.name for p in folder.glob("*") if p.suffix in (".mp3", ".m4a", ".flac", ".ogg", ".opus")
                and p.stat().st_size > 0} if folder.is_dir() else set()

    def test_download_listed_with_cover_then_removed(self):
        app = self.app
        song = BY_TITLE["Tidal"]
        before = self.offline_files()
        search(app, song.title, song)
        # A track from the music folders is already on this disk: the window offers no download.
        app.click_css(f'{row(song)} [data-testid="track-menu"]')
        app.wait_css('[role="menuitem"]')
        items = app.execute("return [...document.querySelectorAll('[role=menuitem]')].map(e => e.textContent.trim())")
        self.assertNotIn("Скачать", items)
        app.session.keys(ESCAPE)
        app.wait_gone('[role="menuitem"]')
        # The offline library still takes one asked for directly, and lists it.
        found = app.bridge("api", path="/api/search?q=Tidal")["value"]["tracks"][0]
        self.assertEqual(app.bridge("offline.download", track=found), {"value": None})
        go(app, "offline")
        # Pending first (or already done on a fast machine), then listed as downloaded.
        app.wait_css(f"main {row(song)}", timeout=30)
        app.wait_css(f"main {row(song)}:not(:has([data-testid='pending']))", timeout=60,
                     message="the download to finish")
        app.wait_text(f"main {row(song)}", lambda t: "Tidal" in t)
        src = wait_for(lambda: app.execute(
            "const i = document.querySelector(arguments[0] + ' img'); return i && i.getAttribute('src')",
            f"main {row(song)}"), timeout=30, message="the downloaded track's cover")
        self.assertRegex(src, r"^(data:image/|lumi://)")
        wait_for(lambda: self.offline_files() - before, timeout=30, message="the audio file in the offline folder")

        app.click_css(f'main {row(song)} [data-testid="track-remove"]')
        app.wait_gone(f"main {row(song)}")
        wait_for(lambda: not (self.offline_files() - before), timeout=30, message="the file to be removed")
        app.wait_css('main [data-testid="empty"]')


class Playlists(UiCase):
    def test_playlist_with_a_track_survives_a_restart(self):
        app = self.app
        song = BY_TITLE["Дорога домой"]
        go(app, "library")
        app.click_css('[data-testid="new-playlist"]')
        app.type_css('input[aria-label="Название нового плейлиста"]', "Для дороги\ue007")
        card = '[data-testid="playlist-card"]'
        playlist_id = wait_for(lambda: app.execute(
            "const c = [...document.querySelectorAll(arguments[0])].find(c => c.textContent.includes('Для дороги'));"
            "return c ? c.dataset.id : null", card), message="the new playlist")

        search(app, song.title, song)
        menu_item(app, song, "Добавить в плейлист…")
        app.wait_css('[data-testid="add-to-playlist"]')
        click_text(app, '[data-testid="add-to-playlist"] button', "Для дороги", exact=False)
        app.wait_gone('[data-testid="add-to-playlist"]')

        def saved():
            doc = library_json(app)
            lists = [p for p in (doc or {}).get("playlists", []) if p.get("id") == playlist_id]
            return lists and [t["id"] for t in lists[0]["tracks"]] == [song.id]
        wait_for(saved, timeout=30, message="the playlist with its track in library.json")

        app.restart()
        doc = library_json(app)
        self.assertEqual(doc["format"], "lumitone-library")
        go(app, "library")
        app.wait_text(f'{card}[data-id="{playlist_id}"]', lambda t: "Для дороги" in t)
        app.click_css(f'{card}[data-id="{playlist_id}"] .open')
        app.wait_text("main h1", lambda t: t == "Для дороги")
        app.wait_css(f"main {row(song)}")
        self.assertTrue(saved(), "the restart kept the file")


    def test_folder_playlist_imported_in_file_order(self):
        app = self.app
        go(app, "import")
        entry = "main li:has(.name)"
        app.wait_text(entry, lambda t: PLAYLIST_NAME in t and "3 трека" in t, timeout=60)
        click_text(app, "main li button", "В медиатеку", exact=False)
        click_text(app, "main li button", "Открыть")
        app.wait_text("main h1", lambda t: t == PLAYLIST_NAME)
        wait_for(lambda: app.execute("return [...document.querySelectorAll('main [data-testid=\"track-row\"]')]"
                                     ".map(r => r.dataset.id)") == [s.id for s in PLAYLIST_SONGS],
                 message="the playlist's tracks in the file's order")

        def saved():
            lists = [p for p in (library_json(app) or {}).get("playlists", []) if p.get("name") == PLAYLIST_NAME]
            return lists and [t["id"] for t in lists[0]["tracks"]] == [s.id for s in PLAYLIST_SONGS]
        wait_for(saved, timeout=30, message="the imported playlist in library.json")


class BrokenLibrary(UiCase):
    @classmethod
    def prepare(cls, app):
        app.library_file.parent.mkdir(parents=True, exist_ok=True)
        app.library_file.write_bytes(BROKEN)

    def test_unreadable_library_is_read_only_and_never_rewritten(self):
        app = self.app
        song = BY_TITLE["Рассвет"]
        for attempt in ("first start", "after a restart"):
            with self.subTest(attempt):
                go(app, "library")
                notice = app.wait_text('[data-testid="library-problem"]', lambda t: len(t) > 10)
                self.assertRegex(notice.lower(), "повреж|не json|прочитать|только для просмотра")
                self.assertFalse(app.execute("return document.querySelector('[data-testid=\"playlist-card\"]') !== null"))
                # The button is off; pressing it anyway changes nothing.
                self.assertTrue(app.execute("return document.querySelector('[data-testid=\"new-playlist\"]').disabled"))
                app.session.click(app.wait_css('[data-testid="new-playlist"]'))

                # Nor can a track be put in a playlist or liked from its menu.
                search(app, song.title, song)
                app.click_css(f'{row(song)} [data-testid="track-menu"]')
                app.wait_css('[role="menuitem"]')
                disabled = app.execute("return Object.fromEntries([...document.querySelectorAll('[role=menuitem]')]"
                                       ".map(e => [e.textContent.trim(), e.disabled]))")
                self.assertTrue(disabled["Добавить в плейлист…"], disabled)
                self.assertTrue(disabled["Нравится"], disabled)
                self.assertFalse(disabled["Играть следующим"], disabled)
                app.session.keys(ESCAPE)
                app.wait_gone('[role="menuitem"]')
                self.assertEqual(app.library_file.read_bytes(), BROKEN)
                if attempt == "first start":
                    app.restart()
        self.assertEqual(app.library_file.read_bytes(), BROKEN)


if __name__ == "__main__":
    unittest.main()

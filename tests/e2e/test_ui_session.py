"""A listening session through the real UI and the real music module: a restart
restores the queue, the position and the modes; Space after a click on a button
plays or pauses instead of pressing it again, and the other keys; an A-B loop shown
in the player bar and other small faults; MPRIS for a local track (album, cover
file, volume)."""

import json
import re
import time
import unittest
from pathlib import Path
from urllib.parse import unquote, urlparse

from harness import wait_for
from music import (BY_TITLE, CONTROL, NIGHT, NORTH, SONGS, SPACE, UiCase, chord, click_text, go, menu_item,
                   music_folder, posts, row, search, spy, state, wait_playing, wait_state)

ARROW_RIGHT = "\ue014"
ARROW_DOWN = "\ue015"


class Resume(UiCase):
    def test_restart_restores_queue_position_and_modes_paused(self):
        app = self.app
        night = [s for s in SONGS if s.album == NIGHT]
        search(app, NIGHT, night[-1])
        app.click_css('[data-testid="play-all"]')
        wait_playing(app, night[0])
        app.click_css('[data-testid="next"]')
        wait_playing(app, night[1])
        app.bridge("player.seek", time=12)
        app.click_css('[data-testid="repeat"]')   # off → all
        app.click_css('[data-testid="shuffle"]')
        app.execute("document.querySelector('main h1').focus()")
        changed = time.time()
        chord(app, CONTROL, ARROW_DOWN)
        chord(app, CONTROL, ARROW_DOWN)
        app.session.keys(SPACE)
        saved = wait_state(app, lambda s: not s["playing"] and s.get("repeat") == "all" and s.get("shuffle") is True
                           and abs(s.get("volume", 1) - 0.9) < 0.011, message="paused with the modes set")
        self.assertEqual(saved["id"], night[1].id)
        self.assertGreaterEqual(saved["position"], 12)
        player_file = app.data / "Lumi" / "player.json"

        def written():
            """Written whole (it reads as JSON) since the last change of the modes."""
            try:
                json.loads(player_file.read_text(encoding="utf-8"))
                return player_file.stat().st_mtime >= changed - 0.5
            except (OSError, ValueError):
                return False
        wait_for(written, timeout=30, message="the player's state written after the last change")

        app.restart()
        restored = wait_state(app, lambda s: s["id"] == night[1].id, message="the restored track")
        self.assertFalse(restored["playing"])
        self.assertEqual([t["id"] for t in restored["tracks"]], [t["id"] for t in saved["tracks"]])
        self.assertAlmostEqual(restored["position"], saved["position"], delta=6)
        self.assertEqual((restored["repeat"], restored["shuffle"]), ("all", True))
        self.assertAlmostEqual(restored["volume"], 0.9, delta=0.011)

        # The window shows it, paused, ready for Space.
        app.wait_text('[data-testid="now-title"]', lambda t: t == night[1].title)
        attr = "return document.querySelector(arguments[0]).getAttribute(arguments[1])"
        wait_for(lambda: app.execute(attr, '[data-testid="shuffle"]', "aria-pressed") == "true", message="shuffle on")
        self.assertEqual(app.execute(attr, '[data-testid="repeat"]', "aria-label"), "Повтор: весь список")
        self.assertEqual(app.execute(attr, '[data-testid="play-pause"]', "aria-label"), "Играть")
        self.assertAlmostEqual(float(app.execute("return document.querySelector('[data-testid=\"volume\"]').value")), 0.9,
                               delta=0.011)
        minutes, seconds = app.text('[data-testid="position"]').split(":")
        self.assertAlmostEqual(int(minutes) * 60 + int(seconds), restored["position"], delta=1.5)
        app.execute("document.querySelector('main h1').focus()")
        app.session.keys(SPACE)
        wait_state(app, lambda s: s["playing"] and s["id"] == night[1].id and s["position"] >= restored["position"],
                   message="Space to go on from there")
        app.bridge("player.toggle")


class Keyboard(UiCase):
    def test_space_after_a_click_pauses_instead_of_pressing_the_button_again(self):
        app = self.app
        night = [s for s in SONGS if s.album == NIGHT]
        search(app, NIGHT, night[-1])
        app.click_css('[data-testid="play-all"]')
        wait_playing(app, night[0])
        spy(app)
        app.click_css('[data-testid="next"]')
        wait_playing(app, night[1])
        self.assertEqual(app.execute("return document.activeElement.dataset.testid"), "next")
        app.session.keys(SPACE)
        paused = wait_state(app, lambda s: not s["playing"], message="Space to pause")
        self.assertEqual(paused["id"], night[1].id, "Space skipped a track")
        self.assertEqual(len(posts(app, "player.next")), 1)
        app.session.keys(SPACE)
        wait_state(app, lambda s: s["playing"] and s["id"] == night[1].id, message="Space to play again")

        # After a click on Like, Space does not take the like back.
        app.click_css('[data-testid="like"]')
        pressed = "return document.querySelector('[data-testid=\"like\"]').getAttribute('aria-pressed')"
        wait_for(lambda: app.execute(pressed) == "true", message="liked")
        app.session.keys(SPACE)
        wait_state(app, lambda s: not s["playing"], message="Space to pause after Like")
        self.assertEqual(app.execute(pressed), "true")

        # Ctrl+→ next, Ctrl+L like, Ctrl+F the search field, where Space types.
        chord(app, CONTROL, ARROW_RIGHT)
        wait_state(app, lambda s: s["id"] == night[2].id, message="Ctrl+→ to the next track")
        chord(app, CONTROL, "l")
        wait_for(lambda: app.execute(pressed) == "true", message="Ctrl+L to like the current track")
        playing = state(app)["playing"]
        chord(app, CONTROL, "f")
        wait_for(lambda: app.execute("return document.activeElement.dataset.testid") == "search", message="Ctrl+F")
        app.session.keys("a", SPACE, "b")
        self.assertEqual(app.execute("return document.activeElement.value"), "a b")
        self.assertEqual(state(app)["playing"], playing, "Space in the search field played or paused")
        if playing:
            app.bridge("player.toggle")


class SmallFaults(UiCase):
    def test_loop_badge_search_cleared_narrow_controls_shuffle_icon_and_count_phrase(self):
        app = self.app
        song = BY_TITLE["Огни"]
        search(app, song.title, song)
        app.click_css(f'{row(song)} [data-testid="track-play"]')
        wait_playing(app, song)

        # Leaving the search leaves it empty.
        go(app, "home")
        self.assertEqual(app.execute("return document.querySelector('input[data-testid=\"search\"]').value"), "")
        go(app, "search")
        app.wait_text("main h1", lambda t: t == "Поиск")

        # An active A-B loop shows in the player bar, and the badge clears it.
        app.click_css('[data-testid="open-effects"]')
        def shown():  # the page's own clock, which B is taken from
            minutes, seconds = (app.text('[data-testid="position"]') or "0:00").split(":")
            return int(minutes) * 60 + int(seconds)

        app.click_css('[data-testid="loop-a"]')
        at_a = shown()
        # The player's clock can run ahead of the page's on a busy machine: wait for the page's.
        wait_for(lambda: shown() >= at_a + 2, timeout=30, message="the page's clock a little further")
        app.click_css('[data-testid="loop-b"]')
        badge = app.wait_text('[data-testid="loop-badge"]', lambda t: "A–B" in t)
        self.assertTrue(badge)
        self.assertRegex(app.execute("return document.querySelector('[data-testid=\"loop-badge\"]').getAttribute('aria-label')"),
                         r"A \d+:\d\d – B \d+:\d\d")
        spy(app)
        app.click_css('[data-testid="loop-badge"]')
        app.wait_gone('[data-testid="loop-badge"]')
        sent = wait_for(lambda: [p for p in posts(app, "player.loop") if "reply" in p], message="the loop cleared")
        self.assertEqual(sent[-1]["body"]["args"], {"from": 0, "to": 0})

        # The artist page's "Перемешать" has the shuffle icon.
        search(app, NORTH, song)
        app.click_css("main [data-testid='artist-card']")
        icon = wait_for(lambda: app.execute(
            "const b = [...document.querySelectorAll('main button')].find(b => b.textContent.includes('Перемешать'));"
            "return b ? b.querySelector('use').getAttribute('href') : null"), message="the shuffle button")
        self.assertEqual(icon, "#i-shuffle")

        # "1 трек уже был там": an album added to a playlist holding one of its tracks.
        night = [s for s in SONGS if s.album == NIGHT]
        go(app, "library")
        app.click_css('[data-testid="new-playlist"]')
        app.type_css('input[aria-label="Название нового плейлиста"]', "Один уже есть\ue007")
        search(app, night[0].title, night[0])
        menu_item(app, night[0], "Добавить в плейлист…")
        click_text(app, '[data-testid="add-to-playlist"] button', "Один уже есть", exact=False)
        app.wait_gone('[data-testid="add-to-playlist"]')
        search(app, NIGHT, night[0])
        app.click_css("main [data-testid='album-card']")
        app.click_css("main button[aria-label='Добавить в плейлист']")
        click_text(app, '[data-testid="add-to-playlist"] button', "Один уже есть", exact=False)
        app.wait_text(".toasts", lambda t: "(1 трек уже был там)" in t)

        # Narrow: Like and Repeat (and Shuffle) stay in reach.
        app.session.set_window_rect(400, 640)
        try:
            wait_for(lambda: app.execute("return innerWidth") <= 400, message="the narrow window")
            for testid in ("like", "repeat", "shuffle", "play-pause", "next", "prev"):
                with self.subTest(control=testid):
                    box = app.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                                      "return [r.left, r.top, r.right, r.bottom]", f'[data-testid="{testid}"]')
                    self.assertTrue(box[2] - box[0] > 16 and box[0] >= 0 and box[2] <= 400 and box[3] <= 640, (testid, box))
        finally:
            app.session.set_window_rect(1160, 780)
        app.bridge("player.toggle")


class MprisLocal(UiCase):
    NAME = "org.mpris.MediaPlayer2.lumitone"

    def meta(self, key):
        return self.app.run("playerctl", "-p", "lumitone", "metadata", key).stdout.decode().strip()

    def prop(self, name):
        done = self.app.run("gdbus", "call", "--session", "--dest", self.NAME, "--object-path", "/org/mpris/MediaPlayer2",
                            "--method", "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player", name)
        return done.stdout.decode().strip()

    def test_album_cover_file_and_volume_of_a_local_track(self):
        app = self.app
        song = BY_TITLE["Огни"]
        search(app, song.title, song)
        app.click_css(f'{row(song)} [data-testid="track-play"]')
        wait_playing(app, song)
        wait_for(lambda: self.meta("xesam:title") == song.title, message="the title on MPRIS")
        self.assertEqual(self.meta("xesam:album"), NIGHT)
        self.assertEqual(self.meta("xesam:albumArtist"), NORTH)
        self.assertEqual(self.meta("xesam:trackNumber"), str(song.number))
        url = self.meta("xesam:url")
        self.assertEqual(Path(unquote(urlparse(url).path)), music_folder() / song.file)

        art = wait_for(lambda: self.meta("mpris:artUrl"), timeout=30, message="a cover address")
        self.assertTrue(art.startswith("file://"), art)
        cover = Path(unquote(urlparse(art).path))
        head = cover.read_bytes()[:8]
        self.assertTrue(head.startswith(b"\x89PNG") or head.startswith(b"\xff\xd8"), head)

        # The player's own volume is MPRIS Volume, both ways.
        app.bridge("player.volume", volume=0.5)
        wait_for(lambda: re.search(r"<0\.5>", self.prop("Volume")), message="MPRIS Volume 0.5")
        app.run("gdbus", "call", "--session", "--dest", self.NAME, "--object-path", "/org/mpris/MediaPlayer2", "--method",
                "org.freedesktop.DBus.Properties.Set", "org.mpris.MediaPlayer2.Player", "Volume", "<0.25>")
        wait_state(app, lambda s: abs(s.get("volume", 1) - 0.25) < 0.01, message="the player to take Volume 0.25")
        wait_for(lambda: abs(float(app.execute("return document.querySelector('[data-testid=\"volume\"]').value")) - 0.25) < 0.01,
                 message="the slider to follow")
        app.bridge("player.toggle")


if __name__ == "__main__":
    unittest.main()

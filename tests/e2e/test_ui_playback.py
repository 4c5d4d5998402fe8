"""Playing music from the real UI: search as you type, the player bar, the queue,
the equalizer and synced lyrics, over a generated library and the real music module."""

import unittest

from harness import wait_for
from music import (ARROW_UP, BY_TITLE, PLAIN, PLAIN_LYRICS, SONGS, SPACE, SYNCED, SYNCED_LINES, NIGHT,
                   UiCase, go, posts, row, search, spy, state, wait_playing, wait_state)


def seconds(text):
    """ "1:05" -> 65."""
    minutes, _, rest = text.strip().rpartition(":")
    return int(minutes or 0) * 60 + int(rest)


class Playback(UiCase):
    def play_from_search(self, song, query=None):
        search(self.app, query or song.title, song)
        self.app.click_css(f'{row(song)} [data-testid="track-play"]')
        return wait_playing(self.app, song)

    def play_pause_label(self):
        return self.app.execute('return document.querySelector(\'[data-testid="play-pause"]\').getAttribute("aria-label")')

    def test_search_play_skip_and_pause(self):
        app = self.app
        tidal = BY_TITLE["Tidal"]
        # Typed on the home screen: the search screen opens at the first letter and
        # the rest still goes into the field.
        go(app, "home")
        search(app, "tid", tidal, here=True)
        self.assertEqual(app.execute("return document.querySelector('input[data-testid=\"search\"]').value"), "tid")
        self.assertIsNone(app.execute(f"return document.querySelector('{row(BY_TITLE['Огни'])}')"),
                          "only matching tracks are listed")
        app.click_css(f'{row(tidal)} [data-testid="track-play"]')
        wait_playing(app, tidal)
        app.wait_text('[data-testid="now-title"]', lambda t: t == "Tidal")
        app.wait_text('[data-testid="now-artist"]', lambda t: "Blue Harbor" in t)
        self.assertEqual(self.play_pause_label(), "Пауза")

        # The position moves on its own: the text and the seek bar.
        first = seconds(app.text('[data-testid="position"]'))
        app.wait_text('[data-testid="position"]', lambda t: seconds(t) >= first + 2, timeout=60)
        wait_for(lambda: float(app.execute('return document.querySelector(\'[data-testid="seek"]\').value')) >= 2,
                 timeout=30, message="the seek bar to move")
        self.assertEqual(seconds(app.text('[data-testid="duration"]')), 28)

        # A query for a whole album, played from its first track: next and previous walk it.
        lights, wind = BY_TITLE["Harbor Lights"], BY_TITLE["Salt Wind"]
        self.play_from_search(lights, "Open Water")
        app.wait_text('[data-testid="now-title"]', lambda t: t == "Harbor Lights")
        app.click_css('[data-testid="next"]')
        wait_playing(app, tidal)
        app.wait_text('[data-testid="now-title"]', lambda t: t == "Tidal")
        app.click_css('[data-testid="next"]')
        app.wait_text('[data-testid="now-title"]', lambda t: t == "Salt Wind")
        wait_playing(app, wind)
        # "Previous" goes back a track from the first 3 s of one (further in it
        # restarts the track): paused at the start, so a slow machine cannot drift past.
        app.click_css('[data-testid="play-pause"]')
        wait_state(app, lambda s: not s["playing"], message="the pause")
        wait_for(lambda: self.play_pause_label() == "Играть", message='the button to say "Играть"')
        app.bridge("player.seek", time=0)
        wait_state(app, lambda s: s["id"] == wind.id and s["position"] < 1, message="the seek to the start")
        app.click_css('[data-testid="prev"]')
        app.wait_text('[data-testid="now-title"]', lambda t: t == "Tidal")
        wait_state(app, lambda s: s["id"] == tidal.id and not s["loading"], message="Tidal to be current")

        # Space toggles, from the page (not from a focused button), both ways.
        app.execute("document.activeElement && document.activeElement.blur(); document.querySelector('main h1').focus()")
        for _ in range(2):
            playing = state(app)["playing"]
            app.session.keys(SPACE)
            wait_state(app, lambda s: s["playing"] != playing, message="space to toggle")
            label = "Играть" if playing else "Пауза"
            wait_for(lambda: self.play_pause_label() == label, message=f"the button to say {label!r}")

    def test_queue_reorders_by_dragging_and_jumps(self):
        app = self.app
        album = [s for s in SONGS if s.album == NIGHT]
        search(app, NIGHT, album[-1])
        app.click_css('[data-testid="play-all"]')
        snapshot = wait_playing(app, album[0])
        self.assertEqual([t["id"] for t in snapshot["tracks"]][:4], [s.id for s in album])

        app.click_css('[data-testid="open-queue"]')
        queue = [s for s in album]
        app.wait_css(f"main {row(queue[3])} [data-testid='drag-handle']")

        # The last row dragged by its handle onto the upper part of the second row.
        handle = app.wait_css(f"main {row(queue[3])} [data-testid='drag-handle']")
        target = app.wait_css(f"main {row(queue[1])}")
        height = app.session.rect(target)["height"]
        app.session.drag(handle, target, dy=-height / 4)
        moved = [queue[0], queue[3], queue[1], queue[2]]

        snapshot = wait_state(app, lambda s: [t["id"] for t in s["tracks"]][:4] == [s.id for s in moved],
                              timeout=30, message="the new order on the native side")
        self.assertEqual(snapshot["id"], album[0].id, "the current track stays current")
        self.assertEqual(snapshot["index"], 0)
        wait_state(app, lambda s: s["playing"] and s["position"] > snapshot["position"] + 0.5,
                   message="the current track to keep playing")
        shown = app.execute("return [...document.querySelectorAll('main [data-testid=\"track-row\"]')].map(e => e.dataset.id)")
        self.assertEqual(shown[:4], [s.id for s in moved])

        # Playing a row of the queue jumps there.
        app.click_css(f"main {row(queue[2])} [data-testid='track-play']")
        jumped = wait_playing(app, queue[2])
        self.assertEqual(jumped["index"], 3)
        self.assertEqual([t["id"] for t in jumped["tracks"]][:4], [s.id for s in moved])

    def test_equalizer_change_reaches_the_player(self):
        app = self.app
        self.play_from_search(BY_TITLE["Рассвет"])
        app.click_css('[data-testid="open-effects"]')
        slider = app.wait_css('input[data-testid="eq-60"]')
        spy(app)
        start = float(app.execute("return arguments[0].value", slider))
        app.execute("arguments[0].focus()", slider)
        app.session.keys(ARROW_UP, ARROW_UP, ARROW_UP)
        wanted = start + 1.5
        wait_for(lambda: float(app.execute("return arguments[0].value", slider)) == wanted,
                 message="the slider to move by three steps")
        sent = wait_for(lambda: [p for p in posts(app, "player.effects")
                                 if p["body"]["args"]["bands"][0] == wanted and "reply" in p],
                        timeout=30, message=f'"player.effects" with 60 Hz at {wanted} dB')
        self.assertEqual(sent[-1]["reply"], {"value": None})
        self.assertEqual(len(sent[-1]["body"]["args"]["bands"]), 5)

    def test_synced_lyrics_follow_the_position_and_plain_lyrics_show(self):
        app = self.app
        self.play_from_search(SYNCED)
        app.click_css('[data-testid="open-lyrics"]')
        app.wait_css('[data-testid="lyrics"] .line')

        def current():
            return app.execute("const e = document.querySelector('[data-testid=\"lyrics\"] .line.current');"
                               "return e ? [e.textContent.trim(), e.getAttribute('aria-current')] : null")
        first, aria = wait_for(current, timeout=30, message="a current line")
        self.assertIn(first, SYNCED_LINES)
        self.assertEqual(aria, "true")
        self.assertEqual(app.execute("return document.querySelectorAll('[data-testid=\"lyrics\"] .line.current').length"), 1)
        later, _ = wait_for(lambda: (lambda c: c if c and c[0] != first else None)(current()), timeout=30,
                            message="the current line to change")
        self.assertGreater(SYNCED_LINES.index(later), SYNCED_LINES.index(first))
        # The current line is the one for the position (a line every 2.5 s).
        line, position = current()[0], state(app)["position"]
        self.assertLessEqual(abs(SYNCED_LINES.index(line) - int(position // 2.5)), 1, (line, position))

        # Plain lyrics: every line shown, none of them current.
        self.play_from_search(PLAIN)
        app.click_css('[data-testid="open-lyrics"]')
        text = app.wait_text('[data-testid="lyrics"]', lambda t: "Тихо падает снег" in t)
        for line in PLAIN_LYRICS.splitlines():
            self.assertIn(line, text)
        self.assertIsNone(current())


if __name__ == "__main__":
    unittest.main()

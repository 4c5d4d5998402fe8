"""The player bar while music plays: it follows the position and seeks by drag, it
redraws from the page's own timer and the player's reports only, and a window closed
to the background (close hides it, the music goes on) gets no position-only reports
and redraws nothing until it is shown again. Counted with the page's redraw counter
and its events, never timed."""

import unittest

from harness import wait_for
from music import BY_TITLE, UiCase, search, row, state, wait_playing, wait_state


def seconds(text):
    """ "1:05" -> 65."""
    minutes, _, rest = text.strip().rpartition(":")
    return int(minutes or 0) * 60 + int(rest)


# Counts the "state" events the page receives, so a quiet bar is known to have had
# something to redraw from.
COUNT_STATES = """
if (!window.__statesSeen) {
  window.__statesSeen = 0;
  const deliver = window.__lumi;
  window.__lumi = (name, payload) => { if (name === 'state') window.__statesSeen++; return deliver(name, payload); };
}
return window.__statesSeen;
"""


class IdleBar(UiCase):
    def redraws(self):
        return self.app.execute("return window.__lumiRedraws.bar")

    def shown_position(self):
        return seconds(self.app.text('[data-testid="position"]'))

    def beat(self, song):
        """The playing mark's position in the song's row (None without a mark)."""
        return self.app.execute("const m = document.querySelector(arguments[0]); return m && m.getAttribute('data-beat')",
                                f"{row(song)} .bars")

    def visibility(self):
        return self.app.execute("return document.visibilityState")

    def action(self, name):
        done = self.app.run("gdbus", "call", "--session", "--dest", "org.lumitone.Lumitone", "--object-path",
                            "/org/lumitone/Lumitone", "--method", "org.gtk.Actions.Activate", name, "[]", "{}")
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_bar_follows_seeks_by_drag_and_rests_while_hidden(self):
        app = self.app
        song = BY_TITLE["Огни"]  # 36 s
        search(app, song.title, song)
        app.click_css(f'{row(song)} [data-testid="track-play"]')
        wait_playing(app, song)
        self.assertEqual(self.visibility(), "visible")

        # Playing: the bar moves on its own, and says where the player is.
        before = self.redraws()
        first = self.shown_position()
        app.wait_text('[data-testid="position"]', lambda t: seconds(t) >= first + 2, timeout=60)
        self.assertGreater(self.redraws(), before)
        native = state(app)["position"]
        self.assertLessEqual(abs(self.shown_position() - native), 1.5, (self.shown_position(), native))
        # The row's playing mark moves on its beat.
        beats = set()
        wait_for(lambda: beats.add(self.beat(song)) or len(beats - {None}) >= 2, timeout=10,
                 message="the playing mark to move")

        # Dragged from a quarter to 3/4 of the bar: the player seeks there.
        seek = app.wait_css('[data-testid="seek"]')
        box = app.session.rect(seek)
        y = round(box["y"] + box["height"] / 2)
        x0, x1 = box["x"] + box["width"] * 0.25, box["x"] + box["width"] * 0.75
        app.session.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "duration": 0, "origin": "viewport", "x": round(x0), "y": y},
            {"type": "pointerDown", "button": 0},
            *[{"type": "pointerMove", "duration": 30, "origin": "viewport", "x": round(x0 + (x1 - x0) * i / 8), "y": y}
              for i in range(1, 9)],
            {"type": "pointerUp", "button": 0}]}])
        app.session.release_actions()
        wanted = song.seconds * 0.75
        wait_state(app, lambda s: s["id"] == song.id and wanted - 2 <= s["position"] <= wanted + 4,
                   timeout=30, message=f"the drag to seek near {wanted:.0f} s")
        app.wait_text('[data-testid="position"]', lambda t: wanted - 2 <= seconds(t) <= wanted + 5, timeout=30)
        self.assertLessEqual(abs(float(app.execute("return document.querySelector('[data-testid=\"seek\"]').value"))
                                 - state(app)["position"]), 1.5)

        # Back near the start, so the track plays on through what follows.
        app.bridge("player.seek", time=2)
        wait_state(app, lambda s: s["position"] < 6 and s["playing"], message="the seek back")

        # Closed: the window hides, the page hears it is hidden, and while the music
        # plays on, the player holds back the reports that only move the position:
        # no events, no redraws.
        app.execute(COUNT_STATES)
        self.action("close")
        wait_for(lambda: self.visibility() == "hidden", timeout=30, message="the page to be told it is hidden")
        quiet = self.redraws()
        held = self.beat(song)
        events = app.execute(COUNT_STATES)
        moved_from = state(app)["position"]
        wait_state(app, lambda s: s["position"] >= moved_from + 3, timeout=30, message="the music to play on hidden")
        self.assertEqual(app.execute(COUNT_STATES), events, "no position-only reports while hidden")
        self.assertEqual(self.redraws(), quiet, "no redraws while hidden")
        self.assertEqual(self.beat(song), held, "the playing mark rests while hidden")
        # A pause is more than the position: it reaches the hidden page at once.
        app.bridge("player.toggle")
        wait_for(lambda: app.execute(COUNT_STATES) > events, timeout=30, message="the pause to reach the hidden page")
        wait_for(lambda: app.execute("return document.querySelector('[data-testid=\"play-pause\"]').getAttribute('aria-label')")
                 == "Играть", message="the button to say Играть")
        app.bridge("player.toggle")
        wait_state(app, lambda s: s["playing"], message="playing again")

        # Shown again: the bar catches up at once and moves on.
        app.run("gdbus", "call", "--session", "--dest", "org.mpris.MediaPlayer2.lumitone", "--object-path",
                "/org/mpris/MediaPlayer2", "--method", "org.mpris.MediaPlayer2.Raise")
        wait_for(lambda: self.visibility() == "visible", timeout=30, message="the page to be shown again")
        wait_for(lambda: abs(self.shown_position() - state(app)["position"]) <= 1.5, timeout=10,
                 message="the bar to catch up with the player")
        self.assertGreater(self.redraws(), quiet)


if __name__ == "__main__":
    unittest.main()

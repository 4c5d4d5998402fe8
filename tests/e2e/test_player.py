"""The player driven by the page of the real window: a queue of files in the offline
folder and a stream of a fake music module, played into a fakesink that keeps
real time, seen through the "state" events and "player.state"."""

import json
import time
import unittest

from harness import HERE, AppTestCase, offline_tones, tone, wait_for

FAKE_MODULE = HERE.parent / "module" / "fake_module.py"



class Playback(AppTestCase):
    @classmethod
    def prepare(cls, app):
        offline_tones(app, {"ym_a": (440, 3), "ym_b": (660, 12)})
        stream = app.root / "stream.mp3"
        tone(stream, 880, 3)
        java = app.resources / "runtime" / "bin" / "java"
        java.parent.mkdir(parents=True)
        java.write_text(f"#!/bin/sh\nexec /usr/bin/python3 '{FAKE_MODULE}' '{app.resources}' \"$@\"\n")
        java.chmod(0o755)
        (app.resources / "fake.json").write_text(json.dumps({"streams": {"ym:s": str(stream)}}))

    def last_state(self):
        states = [payload for name, payload in self.app.events() if name == "state"]
        return states[-1] if states else None

    def wait_state(self, message, check, timeout=20):
        return wait_for(lambda: (lambda s: s if s and check(s) else None)(self.last_state()),
                        timeout=timeout, message=message)

    def position(self):
        return self.app.method("player.state")["value"]["position"]

    def ok(self, method, **args):
        self.assertEqual(self.app.method(method, **args), {"value": None}, method)

    def test_plays_skips_seeks_loops_and_changes_speed(self):
        tracks = [{"id": "ym:a", "title": "Файл", "duration": 3},
                  {"id": "ym:s", "title": "Поток", "duration": 3},
                  {"id": "ym:b", "title": "Ещё", "duration": 12}]
        self.ok("player.ticks", ms=250)
        self.ok("player.setQueue", tracks=tracks, index=0)
        self.wait_state("the offline file to play", lambda s: s["id"] == "ym:a" and s["playing"]
                        and not s["loading"] and s["position"] > 0.3)

        self.ok("player.seek", time=2.0)
        self.wait_state("the seek", lambda s: s["id"] == "ym:a" and s["position"] >= 2.0)

        # At the end of the file the stream of the music module follows.
        self.wait_state("the stream", lambda s: s["id"] == "ym:s" and s["index"] == 1 and not s["loading"]
                        and s["position"] > 0.3)
        self.assertFalse([p for n, p in self.app.events() if n == "error"])

        self.ok("player.next")
        self.wait_state("the skip", lambda s: s["index"] == 2 and not s["loading"] and s["position"] > 0.2)
        snapshot = self.app.method("player.state")["value"]
        self.assertEqual([t["id"] for t in snapshot["tracks"]], ["ym:a", "ym:s", "ym:b"])
        self.assertGreater(snapshot["duration"], 11.5)

        # One and a half times as fast, with the pitch kept.
        self.ok("player.speed", rate=1.5, keepPitch=True)
        first, start = self.position(), time.monotonic()
        time.sleep(2)
        ratio = (self.position() - first) / (time.monotonic() - start)
        self.assertGreater(ratio, 1.2)
        self.assertLess(ratio, 1.8)
        self.ok("player.speed", rate=1)

        # An A-B loop: back to A each time B is reached.
        self.ok("player.seek", time=0.5)
        wait_for(lambda: 0.5 <= self.position() < 1.0, message="the seek to 0.5")
        self.ok("player.loop", **{"from": 1.0, "to": 2.0})
        seen = []
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            seen.append(self.position())
            time.sleep(0.05)
        self.assertTrue(any(b < a - 0.5 for a, b in zip(seen, seen[1:])), seen)
        self.assertLess(max(seen), 2.2)
        self.ok("player.loop")

        self.ok("player.fade", seconds=4)
        self.ok("player.toggle")
        self.wait_state("the pause", lambda s: not s["playing"] and not s["loading"])


if __name__ == "__main__":
    unittest.main()

"""Song recognition end to end: the real player fingerprints its music folders in the
background and fills the real service's catalogue; then "Узнать песню" records from the
microphone path (a GStreamer source playing a noisy cut of one of those tracks), the
service recognises it, and the overlay shows the song with its cover and plays the local
file from where the clip was."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from harness import BUILD, BUILT_WEB, App, wait_for
from music import state

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "service"))
from service_process import Service, TempFolder, make_cert  # noqa: E402

FIXTURE = BUILD / "tests" / "lumi_fingerprint_fixture"
SECONDS = 60
# (seed, title); the second one is played near the microphone.
TRACKS = [(31, "Первый снег"), (32, "Дальний берег"), (33, "Третий трамвай")]
HEARD, FROM = TRACKS[1], 20
OVERLAY = '[data-testid="listen-overlay"]'


def track_id(seed, title):
    """The module's id of a file at the top of the music folder."""
    digest = hashlib.sha256(f"{seed} {title}.m4a".encode("utf-8")).digest()[:16]
    return "lc:" + base64.urlsafe_b64encode(digest).decode().rstrip("=")


def run(*command):
    subprocess.run([str(c) for c in command], check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_library(folder):
    """The generated tracks as tagged M4A files; the heard one with an embedded cover."""
    cover = folder / ".cover.png"
    run("ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x803060:s=200x200",
        "-frames:v", "1", cover)
    for seed, title in TRACKS:
        wav = folder / f".{seed}.wav"
        run(FIXTURE, "wav", seed, SECONDS, 0, SECONDS, wav)
        pictured = ["-i", cover, "-map", "0:a", "-map", "1:v", "-c:v", "png",
                    "-disposition:v", "attached_pic"] if (seed, title) == HEARD else []
        run("ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, *pictured, "-ar", "44100", "-ac", "2",
            "-c:a", "aac", "-b:a", "160k", "-metadata", f"title={title}", "-metadata", "artist=Генератор",
            "-metadata", "album=Синтез", folder / f"{seed} {title}.m4a")
        wav.unlink()


class Recognition(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        work = Path(tempfile.mkdtemp(prefix="lumitone-recognition-"))
        cls.addClassCleanup(shutil.rmtree, work, True)
        music = work / "music"
        music.mkdir()
        make_library(music)
        # What the microphone hears: 14 s of the track from FROM s, under pink noise at 10 dB.
        # The recorder's AAC file starts with the encoder's 1024 samples of priming (44.1 kHz)
        # and no edit list, so the cut starts that much later to put the clip at FROM s on
        # the landmarks' 32 ms grid: the matcher still loses clips that start between two
        # frames of its grid (about 10 to 18 ms off), a fault of the fingerprint voting to
        # mend there; this test is about the player's path.
        cls.clip = work / "room.wav"
        run(FIXTURE, "wav", HEARD[0], SECONDS, FROM + 1024 / 44100, 14, cls.clip, 10)

        folder = TempFolder()
        cls.addClassCleanup(folder.cleanup)
        make_cert(folder.path)
        cls.service = Service("sqlite:" + str(folder.path / "service.sqlite"), folder.path)
        cls.addClassCleanup(cls.service.stop)
        _, _, cls.token = cls.service.register()

        def prepare(app):
            app.env["LUMI_MUSIC_DIRS"] = str(music)
            app.env["LUMITONE_AUDIO_SINK"] = "fakesink sync=true"
            app.env["LUMITONE_MIC_SOURCE"] = f"filesrc location={cls.clip} ! wavparse ! audioconvert ! audioresample"
            app.env["LUMI_CATALOGUE_DELAY"] = "1"
            config = json.loads((BUILD / "resources" / "config.json").read_text())
            config["url"] = "https://127.0.0.1:%d" % cls.service.port
            (app.resources / "config.json").unlink()
            (app.resources / "config.json").write_text(json.dumps(config))
            shutil.copy(folder.path / "server.pem", app.resources / "server.pem")

        cls.app = App(prepare=prepare, web=os.environ.get("LUMITONE_E2E_WEB", BUILT_WEB), module=True)
        cls.addClassCleanup(cls.app.close)

    def test_the_heard_track_is_recognised_shown_and_played_from_there(self):
        app = self.app
        state_file = app.data / "Lumi" / "catalogue.json"
        wait_for(lambda: app.bridge("api", path="/api/library/tracks?limit=10").get("value", {}).get("total")
                 == len(TRACKS), timeout=90, interval=0.5, message="the music module to index the folder")
        # Signed in: the background pass starts and sends every track once.
        self.assertNotIn("error", app.bridge("auth.set", key=self.token))

        def sent():
            try:
                files = json.loads(state_file.read_text(encoding="utf-8"))["files"]
            except (OSError, ValueError, KeyError):
                return None
            return len(files) == len(TRACKS) or None
        wait_for(sent, timeout=180, interval=0.5, message="the music folders' tracks sent to the catalogue")

        app.launch("lumitone://listen")
        app.wait_css(OVERLAY)
        app.wait_css('[data-testid="listen-progress"]', message="the recording's progress")
        try:
            app.wait_text('[data-testid="listen-title"]', lambda t: t == HEARD[1], timeout=90,
                          message="the heard song")
        except AssertionError as failure:
            requests = [line.strip() for line in self.service.log if "/api/catalogue" in line or "/api/recognize" in line]
            raise AssertionError(f"{failure}; the overlay says {app.text(OVERLAY)!r}; the service had {requests}") from None
        app.wait_css('[data-testid="listen-local"]', timeout=30, message="the local copy")
        # Its cover comes from the music folders (the service has none).
        wait_for(lambda: (app.execute(
            f"const i = document.querySelector('{OVERLAY} img'); return i ? i.src : ''") or "").startswith("data:"),
            timeout=30, message="the local cover")

        app.click_css('[data-testid="listen-play"]')
        app.wait_gone(OVERLAY)
        playing = wait_for(lambda: (lambda s: s if s and s["playing"] and s["id"] == track_id(*HEARD)
                                    and s["position"] > FROM - 2 else None)(state(app)),
                           timeout=60, interval=0.2, message="the local track playing")
        # From where the clip was heard, not from the start (nor from far past it).
        self.assertLess(playing["position"], FROM + 10)


if __name__ == "__main__":
    unittest.main()

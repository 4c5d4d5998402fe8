"""Song recognition on the real service: a catalogue of generated tracks uploaded as the
player uploads them, and AAC clips (encoded by ffmpeg) sent to /api/recognize."""
import base64
import pathlib
import subprocess
import threading
import unittest

from service_process import BUILD, Service, TempFolder, make_cert, new_database_url

FIXTURE = BUILD / "tests" / "lumi_fingerprint_fixture"
SECONDS = 40


def landmarks(folder, seed):
    out = pathlib.Path(folder) / ("track%d.bin" % seed)
    subprocess.run([str(FIXTURE), "landmarks", str(seed), str(SECONDS), str(out)], check=True, timeout=60)
    return base64.b64encode(out.read_bytes()).decode()


def clip(folder, seed, start, snr=None, length=9):
    """A cut of a generated track, encoded as the player records: AAC in MP4, Base64."""
    wav = pathlib.Path(folder) / "clip.wav"
    m4a = pathlib.Path(folder) / "clip.m4a"
    args = [str(FIXTURE), "wav", str(seed), str(SECONDS), str(start), str(length), str(wav)]
    subprocess.run(args + ([str(snr)] if snr is not None else []), check=True, timeout=60)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", str(wav), "-ar", "44100", "-c:a", "aac",
                    "-b:a", "64k", str(m4a)], check=True, timeout=60)
    return base64.b64encode(m4a.read_bytes()).decode()


class RecognizeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = TempFolder()
        make_cert(cls.folder.path)
        cls.url = new_database_url(cls.folder.path)
        cls.service = Service(cls.url, cls.folder.path)
        _, _, cls.token = cls.service.register()
        cls.ids = {}
        for seed in (1, 2, 3, 4):
            status, reply = cls.service.request("POST", "/api/catalogue", {
                "title": "Трек %d" % seed, "artist": "Генератор", "album": "Тесты", "durationMs": SECONDS * 1000,
                "sampleRate": 8000, "landmarks": landmarks(cls.folder.path, seed)}, token=cls.token)
            assert status == 200 and reply["added"], reply
            cls.ids[seed] = reply["id"]

    @classmethod
    def tearDownClass(cls):
        code = cls.service.stop()
        cls.folder.cleanup()
        assert code == 0, "service ended with %s" % code

    def recognize(self, audio):
        return self.service.request("POST", "/api/recognize", {"audio": audio, "format": "m4a"}, token=self.token)

    def test_clean_and_noisy_clips_find_the_track_and_the_place(self):
        for seed, start, snr in ((3, 12.5, None), (1, 20, 5), (4, 3, 0)):
            with self.subTest(seed=seed, snr=snr):
                status, reply = self.recognize(clip(self.folder.path, seed, start, snr))
                self.assertEqual(status, 200, reply)
                match = reply["match"]
                self.assertIsNotNone(match)
                self.assertEqual((match["title"], match["artist"], match["album"]), ("Трек %d" % seed, "Генератор", "Тесты"))
                self.assertEqual(match["durationMs"], SECONDS * 1000)
                self.assertAlmostEqual(match["offset"], start, delta=0.3)

    def test_music_outside_the_catalogue_and_silence_match_nothing(self):
        for seed in (50, 51):
            self.assertEqual(self.recognize(clip(self.folder.path, seed, 10, 10)), (200, {"match": None}))
        silence = pathlib.Path(self.folder.path) / "silence.m4a"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono",
                        "-t", "9", "-c:a", "aac", str(silence)], check=True, timeout=60)
        self.assertEqual(self.recognize(base64.b64encode(silence.read_bytes()).decode()), (200, {"match": None}))

    def test_a_track_contributed_twice_is_one_entry(self):
        _, _, other = self.service.register()
        status, reply = self.service.request("POST", "/api/catalogue", {
            "title": "Трек 2 (копия)", "durationMs": SECONDS * 1000, "landmarks": landmarks(self.folder.path, 2)},
            token=other)
        self.assertEqual((status, reply), (200, {"id": self.ids[2], "added": False}))
        status, reply = self.recognize(clip(self.folder.path, 2, 5, 10))
        self.assertEqual(reply["match"]["title"], "Трек 2")

    def test_one_recording_sent_by_many_at_once_is_one_entry(self):
        # Two service processes on the one database, three uploads through each, all at once.
        second = Service(self.url, self.folder.path)
        self.addCleanup(second.stop)
        body = {"title": "Трек 9", "durationMs": SECONDS * 1000, "landmarks": landmarks(self.folder.path, 9)}
        start = threading.Barrier(6)
        replies = []

        def send(service):
            start.wait()
            replies.append(service.request("POST", "/api/catalogue", body, token=self.token))
        threads = [threading.Thread(target=send, args=(service,)) for service in (self.service, second) * 3]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual([status for status, _ in replies], [200] * 6, replies)
        self.assertEqual(sum(reply["added"] for _, reply in replies), 1, replies)
        self.assertEqual(len({reply["id"] for _, reply in replies}), 1, replies)

    def test_bad_input_is_refused_and_changes_nothing(self):
        good = landmarks(self.folder.path, 7)
        cases = [
            ("/api/catalogue", {"durationMs": 1000, "landmarks": good}),                       # no title
            ("/api/catalogue", {"title": "x", "durationMs": -1, "landmarks": good}),           # bad duration
            ("/api/catalogue", {"title": "x", "durationMs": 40000, "landmarks": "не base64"}),
            ("/api/catalogue", {"title": "x", "durationMs": 40000, "landmarks": base64.b64encode(b"abc").decode()}),
            ("/api/catalogue", {"title": "x", "durationMs": 40000, "sampleRate": 44100, "landmarks": good}),
            ("/api/catalogue", {"title": "x", "durationMs": 40000,
                                "landmarks": base64.b64encode(b"\xff\xff\xff\xff\0\0\0\0").decode()}),  # hash > 24 bits
            ("/api/recognize", {"audio": base64.b64encode(b"not audio at all" * 100).decode()}),
            ("/api/recognize", {"audio": ""}),
            ("/api/recognize", {}),
        ]
        for path, body in cases:
            with self.subTest(path=path, body=str(body)[:80]):
                status, reply = self.service.request("POST", path, body, token=self.token)
                self.assertEqual(status, 400, reply)
                self.assertIn("error", reply)
        self.assertEqual(self.service.request("POST", "/api/recognize", {"audio": "AAAA"})[0], 401)
        self.assertEqual(self.service.request("POST", "/api/catalogue", {"title": "x", "durationMs": 40000,
                                                                         "landmarks": good})[0], 401)
        # Track 7 was never stored.
        self.assertEqual(self.recognize(clip(self.folder.path, 7, 10)), (200, {"match": None}))


if __name__ == "__main__":
    unittest.main()

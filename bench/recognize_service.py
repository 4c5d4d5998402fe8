#!/usr/bin/env python3
"""Query time of POST /api/recognize on the real service (decoding, fingerprint, database
lookup and vote), with a catalogue of generated tracks uploaded through POST /api/catalogue.

    bench/recognize_service.py [--tracks 200] [--queries 40]           # SQLite
    scripts/with-postgres bench/recognize_service.py [--tracks 200]    # PostgreSQL

Needs build/lumitone-service and build/tests/lumi_fingerprint_fixture.
"""
import argparse
import base64
import pathlib
import random
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "service"))
from service_process import Service, TempFolder, backend, make_cert, new_database_url  # noqa: E402
from test_recognize import SECONDS, clip, landmarks  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tracks", type=int, default=200)
    parser.add_argument("--queries", type=int, default=40)
    args = parser.parse_args()
    folder = TempFolder()
    make_cert(folder.path)
    service = Service(new_database_url(folder.path), folder.path)
    try:
        _, _, token = service.register()
        started = time.monotonic()
        for seed in range(1, args.tracks + 1):
            status, reply = service.request("POST", "/api/catalogue", {
                "title": "Трек %d" % seed, "durationMs": SECONDS * 1000,
                "landmarks": landmarks(folder.path, seed)}, token=token)
            assert status == 200, reply
        print("%s: %d tracks of %d s uploaded in %.0f s" % (backend(), args.tracks, SECONDS, time.monotonic() - started))
        rng = random.Random(5)
        times, right = [], 0
        for _ in range(args.queries):
            seed = rng.randint(1, args.tracks)
            audio = clip(folder.path, seed, rng.uniform(0, SECONDS - 9), 5)
            t0 = time.monotonic()
            status, reply = service.request("POST", "/api/recognize", {"audio": audio, "format": "m4a"}, token=token)
            times.append((time.monotonic() - t0) * 1000)
            right += bool(reply.get("match")) and reply["match"]["title"] == "Трек %d" % seed
        times.sort()
        p99 = times[min(len(times) - 1, int(0.99 * len(times)))]
        print("recognize (9 s AAC clip at 5 dB, over HTTPS): p50 %.0f ms, p99 %.0f ms; %d/%d right"
              % (times[len(times) // 2], p99, right, args.queries))
    finally:
        service.stop()
        folder.cleanup()


if __name__ == "__main__":
    main()

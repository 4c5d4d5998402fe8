#!/usr/bin/env python3
"""Memory of the whole player against a bare GTK + WebKitGTK window, in one run.

  ours   the real player (build/lumitone) with the built web UI and the real music
         module over a library of --tracks tiny tagged WAV files (bench/module_run's
         generator) and one long generated tone: the home screen at 1160x780, once
         it is interactive and the library is listed (idle), and again after the tone
         has played for --play seconds (playing)
  floor  lumi_bench_bare_window (a GTK window of the same size with a bare web view
         showing bench/pages/paint), --settle seconds after its start

Each side runs in its own world (tests/e2e/harness.py: Xvfb, D-Bus session, XDG
folders), the sides alternately. Figures per side: the distinct physical pages that
its processes map (from /proc/PID/pagemap; needs root: what PSS would be with
nothing else running, and steady under the machine's load), PSS summed, and the
PSS of the UI process, the web process(es) and the music module on their own.

With --against DIR the player also runs with the music module saved in DIR
(bench/module_run --save DIR, e.g. before a change), in turn with the other two.

  bench/player_memory.py [--build DIR] [--rounds N] [--play S] [--settle S] [--tracks N] [--against DIR]
"""

import argparse
import array
import importlib.machinery
import importlib.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = os.path.join(ROOT, "bench", "pages", "paint", "web", "index.html")
GOALS = {"idle": 1.4, "playing": 1.5}


def log(text):
    print(text, file=sys.stderr, flush=True)


def load(name, path):
    loader = importlib.machinery.SourceFileLoader(name, path)
    spec = importlib.util.spec_from_loader(name, loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def marked(mark):
    """The processes whose environment carries the run's marker, by program name."""
    from harness import marked_processes
    out = {}
    for pid in marked_processes(mark):
        try:
            name = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
        except OSError:
            continue
        out[pid] = name
    return out


# What the player is made of; the harness's own processes (driver, bus, display) are not.
COUNTED = ("lumitone", "lumi_bench_bare_window", "java", "bwrap", "xdg-dbus-proxy")


def counted(name):
    return name in COUNTED or name.startswith("WebKit") and name != "WebKitWebDriver"


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def distinct_kib(pids):
    """Distinct physical pages mapped by the processes (KiB); None without root."""
    frames = set()
    page = os.sysconf("SC_PAGE_SIZE")
    mask = (1 << 55) - 1
    for pid in pids:
        try:
            smaps = open(f"/proc/{pid}/smaps")
            pagemap = os.open(f"/proc/{pid}/pagemap", os.O_RDONLY)
        except OSError:
            continue
        try:
            start = stop = 0
            for line in smaps:
                first = line.split(" ", 1)[0]
                if "-" in first and not first.endswith(":"):  # a mapping's first line: "start-end perms ..."
                    start, stop = (int(x, 16) for x in first.split("-"))
                    continue
                if not line.startswith("Rss:") or line.split()[1] == "0":
                    continue
                at, end = start // page, stop // page
                while at < end:
                    want = min(8192, end - at)
                    data = os.pread(pagemap, want * 8, at * 8)
                    if not data:
                        break
                    entries = array.array("Q", data)
                    for entry in entries:
                        if entry >> 63:
                            frame = entry & mask
                            if not frame:
                                return None  # frame numbers hidden from this user
                            frames.add(frame)
                    at += len(entries)
        finally:
            smaps.close()
            os.close(pagemap)
    return len(frames) * page // 1024


def measure(mark, module=False):
    """Figures of the run's processes; `module`: the music module should be among them
    (a reading without it is marked "missing" and left out of the medians)."""
    processes = {pid: name for pid, name in marked(mark).items() if counted(name)}
    figures = {"distinct_kib": distinct_kib(processes), "pss_kib": 0, "ui_kib": 0, "web_kib": 0, "module_kib": 0,
               "other_kib": 0}
    for pid, name in processes.items():
        pss = pss_kib(pid)
        figures["pss_kib"] += pss
        key = ("ui_kib" if name in ("lumitone", "lumi_bench_bare_window") else "web_kib" if name == "WebKitWebProcess"
               else "module_kib" if name == "java" else "other_kib")
        figures[key] += pss
    if module and "java" not in processes.values():
        figures["missing"] = True
    return figures


def run_ours(args, music, tones, module=None):
    """The player's readings idle and playing; `module` another module (runtime and lib) to run."""
    from harness import App, BUILT_WEB, wait_for
    web_ui = load("web_ui", os.path.join(ROOT, "bench", "web_ui.py"))

    def prepare(app):
        app.env["LUMI_MUSIC_DIRS"] = music + ":" + tones
        app.env["LUMITONE_AUDIO_SINK"] = "fakesink sync=true"
        if module:
            for name in ("lib", "runtime"):
                (app.resources / name).unlink()
                (app.resources / name).symlink_to(os.path.join(module, name))

    app = App(prepare=prepare, web=str(BUILT_WEB), module=True)
    try:
        app.session.set_window_rect(1160, 780)
        web_ui.navigate(app, "lumi://app/index.html#/home")
        web_ui.wait_mark(app, "lumi://app/index.html", "lumi:interactive")

        def listed():
            status = (app.bridge("api", path="/api/library/status").get("value") or {})
            return not status.get("scanning") and status.get("tracks", 0) >= args.tracks + 1
        wait_for(listed, timeout=600, interval=0.5, message="the library to be listed")
        time.sleep(args.settle)
        idle = measure(app.mark, module=True)
        found = wait_for(lambda: (app.bridge("api", path="/api/search?q=" + "Долгий").get("value") or {}).get("tracks"),
                         timeout=60, interval=0.5, message="the long tone in the module")
        reply = app.bridge("player.setQueue", tracks=found[:1], index=0, play=True)
        if "error" in reply:
            raise RuntimeError("player.setQueue: %s" % reply["error"])
        wait_for(lambda: (web_ui.player_state(app) or {}).get("playing"), timeout=30, message="the tone to play")
        time.sleep(args.play)
        playing = measure(app.mark, module=True)
        return idle, playing
    finally:
        app.close()


def run_floor(args, bare):
    from harness import MARKER, start_xvfb, end_processes, marked_processes
    xvfb, display = start_xvfb()
    mark = "lumi-memory-" + uuid.uuid4().hex[:12]
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY",)}
    env.update({MARKER: mark, "DISPLAY": display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"})
    home = tempfile.mkdtemp(prefix="lumi-memory-floor-")
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
        os.makedirs(os.path.join(home, name))
        env[name] = os.path.join(home, name)
    process = subprocess.Popen(["dbus-run-session", "--", bare, PAGE], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(args.settle)
        if process.poll() is not None:
            raise RuntimeError("the bare window ended early")
        return measure(mark)
    finally:
        end_processes(marked_processes(mark))
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        xvfb.kill()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", help="where the bench library is kept (default: BUILD/bench-module)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tracks", type=int, default=1000)
    parser.add_argument("--play", type=float, default=60.0, help="seconds of playing before the second reading")
    parser.add_argument("--settle", type=float, default=5.0, help="seconds of idle before a reading")
    parser.add_argument("--against", metavar="DIR", help="also run the player with the music module saved in DIR "
                                                         "(bench/module_run --save DIR), in turn with the others")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    os.environ.setdefault("LUMITONE_BUILD", args.build)
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    bare = os.path.join(args.build, "bench", "lumi_bench_bare_window")
    for needed in (bare, os.path.join(args.build, "lumitone")):
        if not os.path.exists(needed):
            sys.exit("bench: %s is missing: build it first" % needed)
    module_run = load("module_run", os.path.join(ROOT, "bench", "module_run"))
    web_ui = load("web_ui", os.path.join(ROOT, "bench", "web_ui.py"))
    data = os.path.abspath(args.data or os.path.join(args.build, "bench-module"))
    os.makedirs(data, exist_ok=True)
    music, _ = module_run.library(data, args.tracks, "music-%d" % args.tracks)
    tones = tempfile.mkdtemp(prefix="lumi-memory-tones-")
    runs = {"idle": [], "playing": [], "floor": [], "against idle": [], "against playing": []}
    try:
        # The long tone only: one file of the web UI bench's set.
        web_ui.SONGS[:] = web_ui.SONGS[:1]
        web_ui.make_music(tones)
        names = ["ours", "floor"] + (["against"] if args.against else [])
        for r in range(args.rounds):
            for side in names[r % len(names):] + names[:r % len(names)]:
                if side in ("ours", "against"):
                    prefix = "" if side == "ours" else "against "
                    idle, playing = run_ours(args, music, tones, os.path.abspath(args.against) if prefix else None)
                    runs[prefix + "idle"].append(idle)
                    runs[prefix + "playing"].append(playing)
                    for label, f in ((prefix + "idle", idle), (prefix + "playing", playing)):
                        if f.get("missing"):
                            log("ours %-16s the music module was not running at this reading: left out" % label)
                        log("ours %-16s pages %6.1f MiB  PSS %6.1f MiB (UI %5.1f, web %5.1f, module %5.1f, other %5.1f)"
                            % (label, (f["distinct_kib"] or 0) / 1024, f["pss_kib"] / 1024, f["ui_kib"] / 1024,
                               f["web_kib"] / 1024, f["module_kib"] / 1024, f["other_kib"] / 1024))
                else:
                    f = run_floor(args, bare)
                    runs["floor"].append(f)
                    log("floor         pages %6.1f MiB  PSS %6.1f MiB (UI %5.1f, web %5.1f, other %5.1f)"
                        % ((f["distinct_kib"] or 0) / 1024, f["pss_kib"] / 1024, f["ui_kib"] / 1024,
                           f["web_kib"] / 1024, f["other_kib"] / 1024))
    finally:
        shutil.rmtree(tones, ignore_errors=True)

    def median(side, key):
        values = [run[key] for run in runs[side] if run[key] is not None and not run.get("missing")]
        return statistics.median(values) / 1024 if values else None

    columns = ["idle", "playing", "floor"] + (["against idle", "against playing"] if args.against else [])
    lines = ["Whole player with %d tracks against a bare GTK + WebKitGTK window (runs of each: %d; medians, MiB)"
             % (args.tracks, args.rounds),
             "  %-36s %s" % ("", " ".join("%16s" % c for c in columns))]
    for label, key in (("distinct pages of the processes", "distinct_kib"), ("PSS, all processes", "pss_kib"),
                       ("PSS, UI process", "ui_kib"), ("PSS, web process", "web_kib"),
                       ("PSS, music module", "module_kib"), ("PSS, other WebKit processes", "other_kib")):
        cells = [median(side, key) for side in columns]
        lines.append("  %-36s %s" % (label, " ".join("%16.1f" % c if c is not None else "%16s" % "n/a" for c in cells)))
    for key, what in (("distinct_kib", "distinct pages"), ("pss_kib", "PSS")):
        floor = median("floor", key)
        if floor:
            lines.append("  %s: idle / floor %.2f x (goal %.1f x), playing / floor %.2f x (goal %.1f x)" % (
                what, median("idle", key) / floor, GOALS["idle"], median("playing", key) / floor, GOALS["playing"]))
            if args.against:
                lines.append("  %s with the --against module: idle / floor %.2f x, playing / floor %.2f x" % (
                    what, median("against idle", key) / floor, median("against playing", key) / floor))
    lines.append("    idle: home screen, library listed, %g s after; playing: the tone after %g s; floor: %g s after start."
                 % (args.settle, args.play, args.settle))
    print("\n".join(lines))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The web UI in the real window: start-up, script size and scrolling a long list.

  startup  lumi://app/index.html navigated to -> first screen interactive (the page's
           "lumi:interactive" mark), against a blank page in the same window -> its
           load + first frame; alternately, in one run.
  size     the built JS and CSS in build/resources/web, raw and gzip -9 (and brotli
           when the command exists).
  frames   a playlist of 10,000 tracks scrolled continuously for a while: animation
           frame intervals (p50, p95, max), long tasks, and how many rows exist in the
           page; with "state" events 4 times a second (a real track playing with
           "player.ticks" 250 ms) against the same scrolling without them.
  idle     the web process's CPU with the real page on the home screen while a track
           plays ("state" events 4 times a second), against the same page paused, and
           with the window closed to the background while it plays; position redraws
           the page counted in each.
  collection  the library's "Треки" view over the module's 50,000-track bench library
           (bench/module_run's generator and cache): page scripting per scroll step
           while it is scrolled top to bottom at a steady rate, against the plain rows
           page (10,000 rows); open -> first rows shown; sort click -> re-sorted first
           rows. Only with --only collection (indexing 50,000 files takes a while).

Runs the real player (tests/e2e/harness.py: private Xvfb, D-Bus session, WebDriver)
with the built web UI and the real music module over a few generated tones.

  bench/web_ui.py [--build DIR] [--only startup|size|frames|idle|collection] [--rounds N] [--json FILE]
  bench/run --only web [same options]
"""

import argparse
import gzip
import importlib.machinery
import importlib.util
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_args(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"), help="build folder (default: build)")
    parser.add_argument("--only", choices=["startup", "size", "frames", "idle", "collection"], help="run one benchmark")
    parser.add_argument("--rounds", type=int, default=0, help="runs of each side (default: 9 startup, 3 frames, 3 idle)")
    parser.add_argument("--seconds", type=float, default=10.0, help="scrolling time per frames run, "
                                                                    "measuring time per idle run")
    parser.add_argument("--step", type=int, default=40, help="pixels scrolled per animation frame")
    parser.add_argument("--tracks", type=int, default=10000, help="tracks in the long playlist")
    parser.add_argument("--steps", type=int, default=1000,
                        help="scroll steps top to bottom of the 50,000 tracks (collection)")
    parser.add_argument("--data", help="where bench/module_run keeps its 50,000-track library "
                                       "(default: BUILD/bench-module, made there once when missing)")
    parser.add_argument("--web", help="the built web UI to run (default: BUILD/resources/web), e.g. another "
                                      "build of it to compare")
    parser.add_argument("--json", help="also write every run's figures to this file")
    return parser.parse_args(argv)


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------- size

def bench_size(web):
    rows = []
    brotli = shutil.which("brotli")
    for folder, _dirs, files in os.walk(web):
        for name in sorted(files):
            if not name.endswith((".js", ".css")):
                continue
            path = os.path.join(folder, name)
            data = open(path, "rb").read()
            row = {"file": os.path.relpath(path, web), "raw": len(data), "gzip": len(gzip.compress(data, 9, mtime=0))}
            if brotli:
                row["brotli"] = len(subprocess.run([brotli, "-c", "-q", "11", path], capture_output=True,
                                                   check=True).stdout)
            rows.append(row)
    return rows


def report_size(rows):
    has_brotli = any("brotli" in row for row in rows)
    lines = ["Script size: build/resources/web (bytes)",
             "  %-40s %10s %10s%s" % ("", "raw", "gzip -9", " %10s" % "brotli" if has_brotli else "")]
    for kind in (".js", ".css"):
        chosen = [row for row in rows if row["file"].endswith(kind)]
        for row in chosen:
            lines.append("  %-40s %10d %10d%s" % (row["file"], row["raw"], row["gzip"],
                                                  " %10d" % row["brotli"] if has_brotli else ""))
        if len(chosen) > 1:
            lines.append("  %-40s %10d %10d%s" % ("all " + kind, sum(r["raw"] for r in chosen),
                                                  sum(r["gzip"] for r in chosen),
                                                  " %10d" % sum(r["brotli"] for r in chosen) if has_brotli else ""))
    if not has_brotli:
        lines.append("    no brotli command on this machine: gzip only.")
    return lines


# ------------------------------------------------------------------ the real window

# Only in the bench's copy of the web folder: a page that is ready at its load and
# first frame, the floor for the start-up figure.
BLANK = """<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Пусто</title></head>
<body><script>
addEventListener('load', () => requestAnimationFrame(() => performance.mark('bench:ready')));
</script></body></html>
"""

# Also only in the bench's copy: stamps DOMContentLoaded + first frame, and the first
# frame after the home screen shows its albums, next to the page's own mark.
PROBE = """<script>
// Times every bridge call the page makes while it starts (method, start, end).
window.__benchCalls = [];
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumi;
if (handler) {
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => {
    const entry = [message && message.method, performance.now(), null];
    window.__benchCalls.push(entry);
    const settle = () => { entry[2] = performance.now(); };
    const reply = post(message);
    reply.then(settle, settle);
    return reply;
  };
}
addEventListener('DOMContentLoaded', () => requestAnimationFrame(() => performance.mark('bench:dcl-frame')));
new MutationObserver((_, observer) => {
  if (!document.querySelector('[data-testid="album-card"]')) return;
  observer.disconnect();
  requestAnimationFrame(() => performance.mark('bench:albums-frame'));
}).observe(document.documentElement, { childList: true, subtree: true });
</script>
"""

# The environment's floor for scrolling: the same number of plain rows in a plain
# scroller, no script, nothing virtualised.
def plain_scroll_page(count):
    rows = "\n".join(f'<div data-testid="track-row" class="r">Трек номер {n + 1} — Исполнитель {n % 97}</div>'
                     for n in range(count))
    return f"""<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Прокрутка</title>
<style>html,body{{margin:0;height:100%}} main{{height:100%;overflow-y:auto}}
.r{{height:56px;line-height:56px;padding:0 16px;border-bottom:1px solid #ddd;font:15px sans-serif}}</style>
</head><body><main>
{rows}
</main><script>addEventListener('load', () => requestAnimationFrame(() => performance.mark('bench:ready')));</script>
</body></html>
"""


SONGS = [  # title, hz, seconds
    ("Долгий тон", 440, 600),
    ("Второй тон", 523, 120),
    ("Третий тон", 659, 90),
    ("Четвёртый тон", 784, 60),
]


def make_music(folder):
    for number, (title, hz, seconds) in enumerate(SONGS, 1):
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"sine=frequency={hz}:duration={seconds}", "-ac", "2", "-b:a", "64k",
                        "-metadata", f"title={title}", "-metadata", "artist=Генератор",
                        "-metadata", f"album=Тоны {1 + number % 2}", "-metadata", f"track={number}",
                        "-metadata", "date=2024", os.path.join(folder, f"{number:02d} {title}.mp3")],
                       check=True, timeout=120)


def long_library(count):
    """A library.json text with one playlist of `count` made-up tracks."""
    rng = random.Random(7)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
    tracks = []
    for n in range(count):
        tracks.append({
            "id": "lc:" + "".join(rng.choice(alphabet) for _ in range(22)),
            "title": f"Трек номер {n + 1}",
            "artist": f"Исполнитель {n % 97}",
            "album": f"Альбом {n % 131}",
            "duration": 120 + n % 240,
            "cover": "",
            "track": 1 + n % 12,
            "year": 1990 + n % 35,
        })
    return json.dumps({
        "format": "lumitone-library", "version": 1,
        "playlists": [{"id": "bench", "name": "Десять тысяч", "tracks": tracks, "created": 1, "updated": 1}],
        "liked": [], "settings": {},
    }, ensure_ascii=False)


def navigate(app, url):
    # A navigation from inside the page: WebDriver's own navigation waits for the load
    # and then some, which is fine, but the page's own timing is what gets read.
    app.execute("location.href = arguments[0]", url)


def wait_mark(app, url, name, timeout=60):
    """Waits for a performance mark on the page at `url` (not one left on the page before)."""
    from harness import wait_for
    from webdriver import WebDriverError
    script = ("return location.href.split('#')[0] === arguments[0] && "
              "performance.getEntriesByName(arguments[1]).length > 0")

    def marked():
        try:
            return app.execute(script, url.split("#")[0], name)
        except WebDriverError:
            return False  # asked while the old page was unloading; ask the new one

    wait_for(marked, timeout=timeout, interval=0.05, message=f"mark {name} on {url}")


TIMING = """
const nav = performance.getEntriesByType('navigation')[0];
const mark = (name) => { const e = performance.getEntriesByName(name)[0]; return e ? e.startTime : null; };
return { url: location.href, start: nav.startTime, fetchStart: nav.fetchStart,
         dcl: nav.domContentLoadedEventEnd, load: nav.loadEventEnd,
         interactive: mark('lumi:interactive'), dclFrame: mark('bench:dcl-frame'),
         albumsFrame: mark('bench:albums-frame'), ready: mark('bench:ready'),
         calls: (window.__benchCalls || []).filter((c) => c[1] < (mark('lumi:interactive') || 0)) };
"""


def bench_startup(app, rounds):
    runs = {"real": [], "floor": []}
    urls = {"real": "lumi://app/index.html", "floor": "lumi://app/blank.html"}
    marks = {"real": "lumi:interactive", "floor": "bench:ready"}
    # One of each first: caches, the module's first answers.
    order = ["real", "floor"] + [side for r in range(rounds)
                                 for side in (["real", "floor"] if r % 2 == 0 else ["floor", "real"])]
    for index, side in enumerate(order):
        # The two pages alternate, so a mark is never read off the page before.
        navigate(app, urls[side])
        wait_mark(app, urls[side], marks[side])
        if side == "real":
            try:
                wait_mark(app, urls[side], "bench:albums-frame", timeout=30)
            except AssertionError:
                pass
        timing = app.execute(TIMING)
        timing["ms"] = (timing["interactive"] if side == "real" else timing["ready"]) - timing["start"]
        if index >= 2:
            runs[side].append(timing)
        if side == "real" and timing.get("calls"):
            log("        bridge calls before the mark: " + ", ".join(
                "%s %.0f-%s" % (m, a, "%.0f" % b if b is not None else "?") for m, a, b in timing["calls"]))
        log("startup %-5s %7.1f ms%s%s" % (
            side, timing["ms"],
            "  (DOMContentLoaded+frame %.1f, albums shown %s)" % (
                timing["dclFrame"] or 0, "%.1f" % timing["albumsFrame"] if timing["albumsFrame"] else "-")
            if side == "real" else "", "  (warm-up)" if index < 2 else ""))
    return runs


SCROLL = """
const [seconds, step] = arguments, done = arguments[arguments.length - 1];
const rowsNow = () => document.querySelectorAll('[data-testid="track-row"]').length;
let scroller = document.querySelector('[data-testid="track-row"]');
while (scroller && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight))
  scroller = scroller.parentElement;
scroller = scroller || document.scrollingElement;
scroller.scrollTop = 0;
let states = 0;
const deliver = window.__lumi;
window.__lumi = (name, payload) => { if (name === 'state') states++; if (deliver) deliver(name, payload); };
const longTasks = [];
const canObserve = (PerformanceObserver.supportedEntryTypes || []).includes('longtask');
let observer = null;
if (canObserve) {
  observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
  observer.observe({ type: 'longtask' });
}
const frames = [];
let maxRows = 0, maxNodes = 0, direction = 1, last = null, start = null, count = 0, travelled = 0;
requestAnimationFrame(function frame(t) {
  if (last === null) start = t;
  else frames.push(t - last);
  last = t;
  const end = scroller.scrollHeight - scroller.clientHeight;
  let next = scroller.scrollTop + direction * step;
  if (next >= end) { next = end; direction = -1; } else if (next <= 0) { next = 0; direction = 1; }
  travelled += Math.abs(next - scroller.scrollTop);
  scroller.scrollTop = next;
  if (count++ % 10 === 0) {
    maxRows = Math.max(maxRows, rowsNow());
    maxNodes = Math.max(maxNodes, document.getElementsByTagName('*').length);
  }
  if (t - start < seconds * 1000) return requestAnimationFrame(frame);
  if (deliver) window.__lumi = deliver; else delete window.__lumi;
  if (observer) observer.disconnect();
  done({ frames, longTasks: canObserve ? longTasks : null, states, maxRows, maxNodes, travelled,
         scrollHeight: scroller.scrollHeight, scroller: scroller.tagName.toLowerCase() + (scroller.className ? '.' + String(scroller.className).split(' ')[0] : '') });
});
"""


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def frame_figures(raw):
    frames = raw["frames"]
    gaps = [f for f in frames if f > 50]
    figures = {
        "p50_ms": statistics.median(frames), "p95_ms": percentile(frames, 0.95), "max_ms": max(frames),
        "fps": 1000 * len(frames) / sum(frames), "gaps_over_50ms": len(gaps),
        "long_tasks": len(raw["longTasks"]) if raw["longTasks"] is not None else None,
        "long_task_ms": sum(raw["longTasks"]) if raw["longTasks"] is not None else None,
        "state_events_per_s": raw["states"] / (sum(frames) / 1000), "max_rows": raw["maxRows"],
        "max_nodes": raw["maxNodes"], "travelled_px": raw["travelled"], "scroller": raw["scroller"],
    }
    return figures


# The scroller the list scrolls in, found from a row as the list finds it.
SCROLLER_HEIGHT = """
let node = document.querySelector('[data-testid="track-row"]');
while (node && !(/(auto|scroll)/.test(getComputedStyle(node).overflowY) && node.scrollHeight > node.clientHeight))
  node = node.parentElement;
return node ? node.scrollHeight : 0;
"""


def wait_long_list(app, tracks):
    """Until the whole playlist is laid out (the scroller is as tall as all its rows)."""
    from harness import wait_for
    app.wait_css('[data-testid="track-row"]', timeout=60)
    wait_for(lambda: app.execute(SCROLLER_HEIGHT) > tracks * 20, timeout=60, interval=0.1,
             message="the long playlist to be laid out")


def player_state(app):
    reply = app.bridge("player.state")
    return reply.get("value")


def bench_frames(app, args, rounds):
    from harness import wait_for
    app.library_file.parent.mkdir(parents=True, exist_ok=True)
    app.library_file.write_text(long_library(args.tracks), encoding="utf-8")
    # Through the blank page, so the player's page loads again and reads the new library.
    navigate(app, "lumi://app/blank.html")
    wait_mark(app, "lumi://app/blank.html", "bench:ready")
    navigate(app, "lumi://app/index.html#/playlist/bench")
    wait_long_list(app, args.tracks)

    found = wait_for(lambda: (app.bridge("api", path="/api/search?q=" + "Долгий").get("value") or {}).get("tracks"),
                     timeout=60, interval=0.5, message="the generated track in the module")
    for method, margs in (("player.repeat", {"mode": "one"}), ("player.ticks", {"ms": 250}),
                          ("player.setQueue", {"tracks": found[:1], "index": 0, "play": True})):
        reply = app.bridge(method, **margs)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
    wait_for(lambda: (player_state(app) or {}).get("playing"), timeout=60, message="the track to play")

    def set_playing(playing):
        if bool((player_state(app) or {}).get("playing")) != playing:
            app.bridge("player.toggle")
        wait_for(lambda: bool((player_state(app) or {}).get("playing")) == playing and
                 not (player_state(app) or {}).get("loading"), timeout=30, message="the player to settle")

    runs = {"real": [], "floor": [], "plain": []}
    app.session.set_timeouts(script=int((args.seconds + 60) * 1000))
    sides = ["real", "floor", "plain"]
    order = [side for r in range(rounds) for side in sides[r % 3:] + sides[:r % 3]]
    page = "index"
    for side in order:
        set_playing(side == "real")
        wanted = "plain" if side == "plain" else "index"
        if wanted != page:
            url = "lumi://app/scroll.html" if wanted == "plain" else "lumi://app/index.html#/playlist/bench"
            navigate(app, url)
            if wanted == "plain":
                wait_mark(app, url, "bench:ready")
            else:
                wait_long_list(app, args.tracks)
            page = wanted
        time.sleep(0.5)
        raw = app.execute_async(SCROLL, args.seconds, args.step)
        figures = frame_figures(raw)
        runs[side].append(figures)
        log("frames %-5s p50 %5.1f  p95 %5.1f  max %6.1f ms  gaps>50ms %3d  long tasks %s  state/s %4.1f  "
            "rows <= %d  nodes <= %d  (%s, %d px)" % (
                side, figures["p50_ms"], figures["p95_ms"], figures["max_ms"], figures["gaps_over_50ms"],
                figures["long_tasks"] if figures["long_tasks"] is not None else "n/a",
                figures["state_events_per_s"], figures["max_rows"], figures["max_nodes"], figures["scroller"],
                figures["travelled_px"]))
    set_playing(False)
    return runs


# ------------------------------------------------------------------- idle while playing

IDLE_SIDES = ("playing", "paused", "hidden")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def processes_of(app, name):
    """Ids of this run's processes whose program's file name is `name`."""
    from harness import marked_processes
    found = []
    for pid in marked_processes(app.mark):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == name:
                found.append(pid)
        except OSError:
            pass
    return found


def cpu_seconds(pids):
    """User + system CPU time of the processes so far."""
    total = 0
    for pid in pids:
        try:
            fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLOCK_TICKS


def window_action(app, name):
    app.run("gdbus", "call", "--session", "--dest", "org.lumitone.Lumitone", "--object-path",
            "/org/lumitone/Lumitone", "--method", "org.gtk.Actions.Activate", name, "[]", "{}", check=True)


def show_window(app):
    app.run("gdbus", "call", "--session", "--dest", "org.mpris.MediaPlayer2.lumitone", "--object-path",
            "/org/mpris/MediaPlayer2", "--method", "org.mpris.MediaPlayer2.Raise", check=True)


def bench_idle(app, args, rounds):
    """The web process's CPU share over `args.seconds` in each state, the states in turn."""
    from harness import wait_for
    navigate(app, "lumi://app/index.html#/home")
    wait_mark(app, "lumi://app/index.html", "lumi:interactive")
    found = wait_for(lambda: (app.bridge("api", path="/api/search?q=" + "Долгий").get("value") or {}).get("tracks"),
                     timeout=60, interval=0.5, message="the generated track in the module")
    for method, margs in (("player.repeat", {"mode": "one"}), ("player.ticks", {"ms": 250}),
                          ("player.setQueue", {"tracks": found[:1], "index": 0, "play": True})):
        reply = app.bridge(method, **margs)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
    web = processes_of(app, "WebKitWebProcess")
    ui = processes_of(app, "lumitone")
    if not web:
        raise RuntimeError("no WebKitWebProcess of this run")

    def set_playing(playing):
        if bool((player_state(app) or {}).get("playing")) != playing:
            app.bridge("player.toggle")
        wait_for(lambda: bool((player_state(app) or {}).get("playing")) == playing and
                 not (player_state(app) or {}).get("loading"), timeout=30, message="the player to settle")

    def visibility():
        return app.execute("return document.visibilityState")

    runs = {side: [] for side in IDLE_SIDES}
    order = [side for r in range(rounds) for side in IDLE_SIDES[r % 3:] + IDLE_SIDES[:r % 3]]
    for side in order:
        set_playing(side != "paused")
        if side == "hidden":
            window_action(app, "close")
            wait_for(lambda: visibility() == "hidden", timeout=30, message="the page to be hidden")
        elif visibility() != "visible":
            show_window(app)
            wait_for(lambda: visibility() == "visible", timeout=30, message="the page to be shown")
        time.sleep(1.0)  # let the change settle before counting
        redraws = app.execute("return window.__lumiRedraws ? window.__lumiRedraws.bar : null")
        web_before, ui_before, start = cpu_seconds(web), cpu_seconds(ui), time.monotonic()
        time.sleep(args.seconds)
        web_after, ui_after, wall = cpu_seconds(web), cpu_seconds(ui), time.monotonic() - start
        after = app.execute("return window.__lumiRedraws ? window.__lumiRedraws.bar : null")
        figures = {"web_cpu_pct": 100 * (web_after - web_before) / wall, "ui_cpu_pct": 100 * (ui_after - ui_before) / wall,
                   "redraws_per_s": (after - redraws) / wall if redraws is not None and after is not None else None}
        runs[side].append(figures)
        log("idle %-8s web process %5.2f %% of a core, UI process %5.2f %%, bar redraws/s %s" % (
            side, figures["web_cpu_pct"], figures["ui_cpu_pct"],
            "%.1f" % figures["redraws_per_s"] if figures["redraws_per_s"] is not None else "n/a"))
    if visibility() != "visible":
        show_window(app)
    set_playing(False)
    return runs


def report_idle(runs, args):
    lines = [f"Idle while playing: the real page on the home screen, 1160x780, {args.seconds:g} s a run "
             f"(runs of each: {len(runs['paused'])})",
             "  %-34s %10s %10s %10s" % ("", *IDLE_SIDES)]
    for label, key in (("web process CPU (% of a core)", "web_cpu_pct"), ("UI process CPU (% of a core)", "ui_cpu_pct"),
                       ("bar redraws a second", "redraws_per_s")):
        cells = []
        for side in IDLE_SIDES:
            values = [run[key] for run in runs[side] if run[key] is not None]
            cells.append("%10.2f" % statistics.median(values) if values else "%10s" % "n/a")
        lines.append("  %-34s %s" % (label, " ".join(cells)))
    web = {side: statistics.median(run["web_cpu_pct"] for run in runs[side]) for side in IDLE_SIDES}
    paused = web["paused"] or 0.01
    lines.append("  playing / paused %.2f x (goal <= 1.5 x, and under 5 %% of a core: %s); hidden / paused %.2f x (goal <= 1 x)" % (
        web["playing"] / paused, "met" if web["playing"] < 5 and web["playing"] / paused <= 1.5 else "NOT met",
        web["hidden"] / paused))
    lines.append("    playing: a generated track, 'player.ticks' 250 ms (4 'state' events a second); hidden: the")
    lines.append("    window closed to the background (close hides it), still playing. CPU from /proc/PID/stat.")
    return lines


# ------------------------------------------------------------ the collection's tracks

COLLECTION_TRACKS = 50000
STEP_GOAL_MS = 16.0  # one frame at 60 Hz


def module_run():
    """bench/module_run (a script without .py) as a module, for its bench library."""
    path = os.path.join(ROOT, "bench", "module_run")
    loader = importlib.machinery.SourceFileLoader("lumi_bench_module_run", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


# Scrolls the nearest scroller of the first track row from its top to its bottom,
# `step` px each animation frame. The page's scripting per step is the time from the
# scroll event's dispatch (a capture listener on window, which runs before the list's
# own listener) to a microtask queued in the next animation frame callback, a few hops
# deep: the list's scroll handler and the microtasks it queues (the framework's DOM
# updates) run in between (WebKit dispatches scroll events in the rendering update,
# right before the animation frame callbacks). Page replies that arrive in other tasks
# are not in it; they are timed on their own and show in the frame intervals.
STEP_SCROLL = """
const [step, maxSteps] = arguments, done = (result) => { window.__benchSteps = result; };
window.__benchSteps = null;
let scroller = document.querySelector('[data-testid="track-row"]');
while (scroller && !(/(auto|scroll)/.test(getComputedStyle(scroller).overflowY) && scroller.scrollHeight > scroller.clientHeight))
  scroller = scroller.parentElement;
scroller = scroller || document.scrollingElement;
scroller.scrollTop = 0;
let pending = null;
const onScroll = (e) => {
  if (pending === null && (e.target === scroller || (e.target === document && scroller === document.scrollingElement)))
    pending = performance.now();
};
addEventListener('scroll', onScroll, { capture: true, passive: true });
// Where the rows change: inside a step's window (scroll event -> frame) or outside it
// (a page reply, a later task), so the figure is known to hold the list's own updates.
let inside = 0, outside = 0;
const rowsObserver = new MutationObserver(() => { if (pending !== null) inside++; else outside++; });
rowsObserver.observe(scroller, { childList: true, subtree: true });
// A page reply's handling: from the reply reaching the page to the next task, so the
// page's own callbacks on it (the list's new items, the framework's updates) are in it.
const replies = [];
const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumi;
const ownPost = handler && Object.prototype.hasOwnProperty.call(handler, 'postMessage') ? handler.postMessage : null;
if (handler) {
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (message) => post(message).then((value) => {
    const t0 = performance.now(), channel = new MessageChannel();
    channel.port1.onmessage = () => { replies.push(performance.now() - t0); channel.port1.close(); };
    channel.port2.postMessage(0);
    return value;
  });
}
const scripting = [], frames = [];
let last = null, steps = 0, maxRows = 0, busySteps = 0, sampled = 0;
const started = performance.now();
// The element the list itself listens to for scrolling: its nearest ancestor whose
// overflow is auto or scroll (shown to tell whether it is the one that scrolls).
const describe = (n) => n ? n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (n.className && typeof n.className === 'string' ? '.' + n.className.trim().split(/\s+/)[0] : '') : 'window';
let listParent = (document.querySelector('[data-testid="track-row"]') || {}).parentElement;
for (listParent = listParent && listParent.parentElement; listParent; listParent = listParent.parentElement)
  if (/(auto|scroll)/.test(getComputedStyle(listParent).overflowY)) break;
const listens = describe(listParent);
requestAnimationFrame(function frame(t) {
  if (pending !== null) {
    // The list's updates run in microtasks, which WebKit may run only after the frame
    // callbacks: the step ends at a microtask queued behind them (a few hops deep).
    const from = pending;
    let hops = 0;
    const hop = () => {
      if (++hops < 4) return queueMicrotask(hop);
      scripting.push(performance.now() - from);
      pending = null;
    };
    queueMicrotask(hop);
  }
  if (last !== null) frames.push(t - last);
  last = t;
  const end = scroller.scrollHeight - scroller.clientHeight;
  if (steps % 10 === 0) {
    sampled++;
    maxRows = Math.max(maxRows, document.querySelectorAll('[data-testid="track-row"]').length);
    const box = scroller.getBoundingClientRect();
    const busy = [...document.querySelectorAll('.row.placeholder')].some((r) => {
      const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom; });
    if (busy) busySteps++;
  }
  if (scroller.scrollTop >= end - 1 || steps >= maxSteps) {
    if (steps >= maxSteps || (pending === null && scripting.length >= steps)) {
      removeEventListener('scroll', onScroll, { capture: true });
      rowsObserver.disconnect();
      if (handler) { if (ownPost) handler.postMessage = ownPost; else delete handler.postMessage; }
      return done({ scripting, frames, steps, inside, outside, replies, listens, maxRows, busySampled: busySteps, sampled,
                    reachedEnd: scroller.scrollTop >= end - 1, scrollHeight: scroller.scrollHeight,
                    seconds: (performance.now() - started) / 1000,
                    scroller: scroller.tagName.toLowerCase() + (scroller.id ? '#' + scroller.id : '') });
    }
  } else {
    scroller.scrollTop = Math.min(end, scroller.scrollTop + step);
    steps++;
  }
  requestAnimationFrame(frame);
});
"""

# Runs `action` (a hash to go to, or a sort header to click) and stamps the first
# animation frame after row 0 of the list shows the track `expected`.
FIRST_ROWS = """
const [kind, what, expected] = arguments, done = arguments[arguments.length - 1];
const shown = () => {
  const row = document.querySelector('main [data-testid="track-row"][data-index="0"]');
  return row && row.dataset.id === expected;
};
const before = document.querySelector('main [data-testid="track-row"][data-index="0"]');
if (before && before.dataset.id === expected) return done({ error: 'same' });
let finished = false;
const timer = setTimeout(() => { finished = true; observer.disconnect(); done({ error: 'timeout' }); }, 30000);
const observer = new MutationObserver(() => {
  if (finished || !shown()) return;
  finished = true;
  observer.disconnect();
  const seen = performance.now();
  requestAnimationFrame(() => { clearTimeout(timer); done({ ms: performance.now() - start, dom: seen - start }); });
});
observer.observe(document.documentElement, { childList: true, subtree: true, attributes: true,
                                             attributeFilter: ['data-id', 'data-index'] });
const start = performance.now();
if (kind === 'hash') location.hash = what;
else document.querySelector(what).click();
"""


LIST_PARENT = """
const describe = (n) => n ? n.tagName.toLowerCase() + (n.id ? '#' + n.id : '') + (typeof n.className === 'string' && n.className.trim() ? '.' + n.className.trim().split(/\\s+/)[0] : '') : 'window';
const list = document.querySelector('main .tracklist');
let n = list && list.parentElement;
for (; n; n = n.parentElement) if (/(auto|scroll)/.test(getComputedStyle(n).overflowY)) break;
return describe(n) + (n ? ' (scrollHeight ' + n.scrollHeight + ', clientHeight ' + n.clientHeight + ')' : '');
"""


def first_track(app, sort, order):
    reply = app.bridge("api", path=f"/api/library/tracks?sort={sort}&order={order}&offset=0&limit=1")
    tracks = (reply.get("value") or {}).get("tracks") or []
    if not tracks:
        raise RuntimeError(f"no first track for sort={sort} order={order}: {reply}")
    return tracks[0]["id"]


def wait_library(app, tracks, limit=1800):
    from harness import wait_for

    def status():
        return app.bridge("api", path="/api/library/status").get("value") or {}

    started = time.perf_counter()
    wait_for(lambda: status().get("tracks", 0) >= tracks and not status().get("scanning"),
             timeout=limit, interval=1.0, message=f"the module to index {tracks} tracks")
    return time.perf_counter() - started


def step_figures(raw):
    scripting, frames = raw["scripting"], raw["frames"]
    return {
        "steps": raw["steps"], "measured": len(scripting), "reached_end": raw["reachedEnd"],
        "p50_ms": statistics.median(scripting) if scripting else None,
        "p95_ms": percentile(scripting, 0.95) if scripting else None,
        "p99_ms": percentile(scripting, 0.99) if scripting else None,
        "max_ms": max(scripting) if scripting else None,
        "over_16ms": sum(1 for s in scripting if s > STEP_GOAL_MS),
        "frame_p50_ms": statistics.median(frames), "frame_p95_ms": percentile(frames, 0.95),
        "frame_max_ms": max(frames), "fps": 1000 * len(frames) / sum(frames),
        "max_rows": raw["maxRows"], "busy_share": raw["busySampled"] / max(1, raw["sampled"]),
        "replies": len(raw["replies"]),
        "reply_p50_ms": statistics.median(raw["replies"]) if raw["replies"] else None,
        "reply_p95_ms": percentile(raw["replies"], 0.95) if raw["replies"] else None,
        "reply_max_ms": max(raw["replies"]) if raw["replies"] else None,
        "dom_changes_in_step": raw["inside"], "dom_changes_outside": raw["outside"],
        "list_listens_on": raw["listens"],
        "seconds": raw["seconds"], "scroll_height": raw["scrollHeight"], "scroller": raw["scroller"],
    }


def bench_collection(app, args, rounds, indexed_s):
    from harness import wait_for
    runs = {"open": [], "sort": [], "scroll": [], "plain": []}
    # Open: from the playlists section to the tracks one, the module's default order.
    app.execute("location.hash = '#/library'")
    first = first_track(app, "artist", "asc")
    for index in range(rounds + 1):
        app.execute("location.hash = '#/library'")
        time.sleep(0.5)
        got = app.execute_async(FIRST_ROWS, "hash", "#/library/tracks", first)
        if "error" in got:
            raise RuntimeError("the tracks view showed no first rows in 30 s")
        if index:
            runs["open"].append(got["ms"])
        log("collection open  %7.1f ms  (rows in the DOM %.1f)%s" % (got["ms"], got["dom"], "  (warm-up)" if not index else ""))

    # Sort: each round a header click; a new column sorts in its first order, the same one
    # reverses. Columns whose first row is another track every time (the bench files have
    # no year and all last as long, so those two columns would not show a change).
    columns = ["title", "title", "album", "album", "artist", "artist"]
    current = ("artist", "asc")
    for index in range(rounds + 1):
        key = columns[index % len(columns)]
        order = ("desc" if current[1] == "asc" else "asc") if key == current[0] else \
            ("desc" if key in ("added", "plays") else "asc")
        expected = first_track(app, key, order)
        app.execute("const m = document.getElementById('main'); if (m) m.scrollTop = 0;")
        time.sleep(0.5)
        got = app.execute_async(FIRST_ROWS, "click", f'main [data-testid="sort-{key}"]', expected)
        if got.get("error") == "same":
            log(f"collection sort {key} {order}: the first row would stay the same, not clicked")
            continue
        if "error" in got:
            raise RuntimeError(f"sorting by {key} {order} showed no first row in 30 s")
        current = (key, order)
        if index:
            runs["sort"].append(got["ms"])
        log("collection sort %-8s %-4s %7.1f ms  (rows in the DOM %.1f)%s" % (
            key, order, got["ms"], got["dom"], "  (warm-up)" if not index else ""))

    # Back to the default order for the scroll, from the top.
    app.execute("location.hash = '#/library'")
    time.sleep(0.5)
    app.execute_async(FIRST_ROWS, "hash", "#/library/tracks", first)
    height = app.execute("""
let n = document.querySelector('main [data-testid="track-row"]');
while (n && !(/(auto|scroll)/.test(getComputedStyle(n).overflowY) && n.scrollHeight > n.clientHeight)) n = n.parentElement;
return n ? n.scrollHeight - n.clientHeight : 0;""")
    step = max(1, int(round(height / args.steps)))
    for side, url in (("scroll", None), ("plain", "lumi://app/scroll.html")):
        if side == "scroll":
            log("collection: the list's scroll listener is on %s" % app.execute(LIST_PARENT))
        if url:
            navigate(app, url)
            wait_mark(app, url, "bench:ready")
        time.sleep(1.0)
        # The web process's CPU over the pass: the same work whatever else the machine
        # does, so it compares two builds where the wall-clock figures cannot.
        web = processes_of(app, "WebKitWebProcess")
        cpu_before = cpu_seconds(web)
        # Started and then polled: a whole pass outlasts one WebDriver request.
        app.execute(STEP_SCROLL, step, args.steps * 2)
        wait_for(lambda: app.execute("return window.__benchSteps !== null"), timeout=30 * 60, interval=1.0,
                 message=f"the {side} scroll to reach the bottom")
        raw = app.execute("return window.__benchSteps")
        figures = step_figures(raw)
        figures["step_px"] = step
        figures["web_cpu_s"] = cpu_seconds(web) - cpu_before
        runs[side].append(figures)
        log("collection %-6s %d steps of %d px (%s, %d px, end %s, %.1f s): scripting p50 %.1f p95 %.1f p99 %.1f "
            "max %.1f ms, over 16 ms %d (of %d measured); DOM changes in/out of steps %d/%d; %d replies handled p50 %.1f p95 %.1f max %.1f ms; frames p50 %.1f p95 %.1f max %.1f ms; rows <= %d; placeholders in view %.0f%%" % (
                side, figures["steps"], step, figures["scroller"], figures["scroll_height"], figures["reached_end"],
                figures["seconds"], figures["p50_ms"] or 0, figures["p95_ms"] or 0, figures["p99_ms"] or 0,
                figures["max_ms"] or 0, figures["over_16ms"], figures["measured"], figures["dom_changes_in_step"],
                figures["dom_changes_outside"], figures["replies"], figures["reply_p50_ms"] or 0,
                figures["reply_p95_ms"] or 0, figures["reply_max_ms"] or 0, figures["frame_p50_ms"], figures["frame_p95_ms"],
                figures["frame_max_ms"], figures["max_rows"], 100 * figures["busy_share"]))
    runs["indexed_s"] = indexed_s
    return runs


def report_collection(runs, args):
    lines = [f"Library 'Треки' view, {COLLECTION_TRACKS} tracks (the module indexed them in {runs['indexed_s']:.0f} s)"]
    for label, key in (("open -> first rows + frame (ms)", "open"), ("sort click -> first rows + frame (ms)", "sort")):
        values = runs[key]
        lines.append("  %-40s p50 %7.1f  p99 %7.1f  (%d rounds)" % (label, statistics.median(values),
                                                                  percentile(values, 0.99), len(values)))
    ours, plain = runs["scroll"][0], runs["plain"][0]
    lines.append("  %-40s %10s %10s" % ("top to bottom, one step a frame", "ours", "plain"))
    for label, key, digits in (("steps", "steps", 0), ("px a step", "step_px", 0),
                               ("scripting a step p50 (ms)", "p50_ms", 1), ("scripting a step p95 (ms)", "p95_ms", 1),
                               ("scripting a step p99 (ms)", "p99_ms", 1), ("scripting a step max (ms)", "max_ms", 1),
                               ("steps over 16 ms of scripting", "over_16ms", 0),
                               ("steps measured (a scroll event seen)", "measured", 0),
                               ("rows changed in a step / elsewhere", None, 0),
                               ("page replies during the scroll", "replies", 0),
                               ("reply handled p50 (ms)", "reply_p50_ms", 1),
                               ("reply handled p95 (ms)", "reply_p95_ms", 1),
                               ("reply handled max (ms)", "reply_max_ms", 1),
                               ("frame interval p50 (ms)", "frame_p50_ms", 1),
                               ("frame interval p95 (ms)", "frame_p95_ms", 1), ("frame interval max (ms)", "frame_max_ms", 1),
                               ("frames per second", "fps", 1), ("track rows in the page (max)", "max_rows", 0),
                               ("web process CPU over the pass (s)", "web_cpu_s", 2)):
        if key is None:
            lines.append("  %-40s %10s %10s" % (label, "%d / %d" % (ours["dom_changes_in_step"], ours["dom_changes_outside"]),
                                                "%d / %d" % (plain["dom_changes_in_step"], plain["dom_changes_outside"])))
            continue

        def cell(run):
            value = run.get(key)
            return "%10s" % "-" if value is None else "%10.*f" % (digits, value)
        lines.append("  %-40s %s %s" % (label, cell(ours), cell(plain)))
    lines.append("  %-40s %9.0f%% %10s" % ("samples with placeholders in view", 100 * ours["busy_share"], "-"))
    lines.append("    goal: scripting under 16 ms a step (one frame). plain: 10,000 static rows (the frames")
    lines.append("    bench's floor), same px a step, so it has fewer steps; performance.now() steps by 1 ms here.")
    return lines


# ----------------------------------------------------------------------- reporting

class Table:
    """Medians per side and ours/floor of them, then ours/floor within each round."""

    def __init__(self, title, runs, sides=("ours", "floor")):
        self.runs = runs
        self.lines = [f"{title} (runs of each side: {len(runs['real'])})",
                      "  %-32s %10s %10s %8s   %s" % ("", sides[0], sides[1], "ratio", "per round (q1 med q3)")]

    def row(self, label, key, digits=1):
        real = [run[key] for run in self.runs["real"]]
        floor = [run[key] for run in self.runs["floor"]]
        if None in real or None in floor:
            self.lines.append("  %-32s %10s %10s" % (label, "n/a", "n/a"))
            return
        m_real, m_floor = statistics.median(real), statistics.median(floor)
        ratio = "%8.3f" % (m_real / m_floor) if m_floor else "%8s" % "-"
        per = [a / b for a, b in zip(real, floor) if b]
        spread = ""
        if per:
            ordered = sorted(per)
            spread = "%6.3f %6.3f %6.3f" % (ordered[len(ordered) // 4], statistics.median(ordered),
                                             ordered[(3 * len(ordered)) // 4])
        self.lines.append("  %-32s %10.*f %10.*f %s   %s" % (label, digits, m_real, digits, m_floor, ratio, spread))

    def only(self, label, key, digits=1):
        real = [run[key] for run in self.runs["real"] if run.get(key) is not None]
        self.lines.append("  %-32s %10s" % (label, "%.*f" % (digits, statistics.median(real)) if real else "-"))

    def note(self, text):
        self.lines.append("    " + text)


def main(argv=None):
    args = parse_args(argv)
    os.environ.setdefault("LUMITONE_BUILD", os.path.abspath(args.build))
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    from harness import App, BUILT_WEB

    web = os.path.abspath(args.web) if args.web else str(BUILT_WEB)
    if not os.path.exists(os.path.join(web, "index.html")):
        sys.exit(f"bench: {web} has no index.html: build the resources first")
    results, tables = {}, []

    if args.only in (None, "size"):
        results["size"] = bench_size(web)
        tables.append(report_size(results["size"]))

    if args.only in (None, "startup", "frames", "idle"):
        music = tempfile.mkdtemp(prefix="lumi-bench-music-")
        try:
            make_music(music)

            def prepare(app):
                app.env["LUMI_MUSIC_DIRS"] = music
                app.env["LUMITONE_AUDIO_SINK"] = "fakesink sync=true"
                (app.web / "blank.html").write_text(BLANK, encoding="utf-8")
                (app.web / "scroll.html").write_text(plain_scroll_page(args.tracks), encoding="utf-8")
                index = app.web / "index.html"
                index.write_text(index.read_text(encoding="utf-8").replace("<head>", "<head>\n" + PROBE, 1),
                                 encoding="utf-8")

            app = App(prepare=prepare, web=web, module=True)
            try:
                app.session.set_window_rect(1160, 780)
                if args.only in (None, "startup"):
                    runs = results["startup"] = bench_startup(app, args.rounds or 9)
                    table = Table("Start-up: navigation start -> first screen interactive", runs,
                                  ("index", "blank"))
                    table.row("interactive / blank ready (ms)", "ms")
                    table.only("DOMContentLoaded + frame (ms)", "dclFrame")
                    table.only("home albums shown + frame (ms)", "albumsFrame")
                    table.only("fetchStart (ms)", "fetchStart", digits=2)
                    table.note("index: the page's 'lumi:interactive' mark (stores loaded, then a frame);")
                    table.note("blank: a page with one script, at its load + first frame; both in one window.")
                    tables.append(table.lines)
                if args.only in (None, "frames"):
                    runs = results["frames"] = bench_frames(app, args, args.rounds or 3)
                    table = Table(f"Scrolling {args.tracks} tracks, {args.step} px a frame for {args.seconds:g} s",
                                  runs, ("events", "quiet"))
                    table.row("frame interval p50 (ms)", "p50_ms")
                    table.row("frame interval p95 (ms)", "p95_ms")
                    table.row("frame interval max (ms)", "max_ms")
                    table.row("frames per second", "fps")
                    table.row("gaps over 50 ms", "gaps_over_50ms", digits=0)
                    table.row("long tasks", "long_tasks", digits=0)
                    table.row("state events per second", "state_events_per_s")
                    table.row("track rows in the page (max)", "max_rows", digits=0)
                    table.row("elements in the page (max)", "max_nodes", digits=0)
                    table.note("events: a track playing with 'player.ticks' 250 ms; quiet: paused, no events.")
                    plain = Table("The machine's floor: the same rows as plain HTML in a plain scroller", {
                        "real": runs["floor"], "floor": runs["plain"]}, ("quiet", "plain"))
                    for label, key, digits in (("frame interval p50 (ms)", "p50_ms", 1),
                                               ("frame interval p95 (ms)", "p95_ms", 1),
                                               ("frames per second", "fps", 1),
                                               ("gaps over 50 ms", "gaps_over_50ms", 0)):
                        plain.row(label, key, digits)
                    plain.note("plain: 10,000 static rows, no script; what this display and machine allow.")
                    if any(run["long_tasks"] is None for side in runs.values() for run in side):
                        table.note("long tasks: this WebKit has no 'longtask' entries; see gaps over 50 ms.")
                    tables.append(table.lines)
                    tables.append(plain.lines)
                if args.only in (None, "idle"):
                    runs = results["idle"] = bench_idle(app, args, args.rounds or 3)
                    tables.append(report_idle(runs, args))
            finally:
                app.close()
        finally:
            shutil.rmtree(music, ignore_errors=True)

    if args.only == "collection":
        data = os.path.abspath(args.data or os.path.join(args.build, "bench-module"))
        os.makedirs(data, exist_ok=True)
        music, _catalogue = module_run().library(data)

        def prepare_collection(app):
            app.env["LUMI_MUSIC_DIRS"] = music
            app.env["LUMITONE_AUDIO_SINK"] = "fakesink sync=true"
            (app.web / "scroll.html").write_text(plain_scroll_page(args.tracks), encoding="utf-8")

        app = App(prepare=prepare_collection, web=web, module=True)
        try:
            app.session.set_window_rect(1160, 780)
            indexed_s = wait_library(app, COLLECTION_TRACKS)
            log("collection: %d tracks indexed in %.0f s" % (COLLECTION_TRACKS, indexed_s))
            runs = results["collection"] = bench_collection(app, args, args.rounds or 9, indexed_s)
            tables.append(report_collection(runs, args))
        finally:
            app.close()

    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=1, ensure_ascii=False)
    print()
    print("\n\n".join("\n".join(lines) for lines in tables))


if __name__ == "__main__":
    main()

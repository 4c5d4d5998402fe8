"""A small tagged music library made with ffmpeg at test time, and the real UI over it.

Eight sine tones of distinct pitch by three artists on two albums (Cyrillic and
Latin titles), MP3, FLAC and M4A with embedded covers, track numbers, years and
genres (one a numeric ID3 genre); one file without any tags, named "Artist - Title";
one track has a synced .lrc beside it, one plain lyrics in its tags; one .m3u8
playlist. Made once per process and shared (the module only reads it).
`extra_folder()` makes a second, separate folder for adding at run time.
"""

import atexit
import base64
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from pathlib import Path

from harness import BUILT_WEB, App, AppTestCase, wait_for
from webdriver import WebDriverError


@dataclass(frozen=True)
class Song:
    file: str          # path relative to the music folder
    title: str
    artist: str
    album: str
    number: int
    year: int
    hz: int
    seconds: int
    cover: str = ""    # lavfi colour of the embedded picture, "" for none
    lyrics: str = ""   # plain lyrics kept in the tags
    genre: str = ""    # the genre tag as written ("(13)": an ID3 numeric genre)
    tagged: bool = True  # False: no tags at all, the file's name says who and what

    @property
    def id(self):
        """The module's track id: made from the path relative to the music folder."""
        digest = hashlib.sha256(self.file.encode("utf-8")).digest()[:16]
        return "lc:" + base64.urlsafe_b64encode(digest).decode().rstrip("=")


NIGHT = "Ночной город"
NORTH = "Северный Ветер"
WATER = "Open Water"
HARBOR = "Blue Harbor"

PLAIN_LYRICS = "Тихо падает снег\nНа пустые дворы\nИ никто не придёт"

ELECTRONIC = "Электроника"
AMBIENT = "Ambient"

SONGS = [
    Song(f"{NORTH}/{NIGHT}/01 Огни.mp3", "Огни", NORTH, NIGHT, 1, 2021, 330, 36, "0x3060c0", genre=ELECTRONIC),
    Song(f"{NORTH}/{NIGHT}/02 Дорога домой.mp3", "Дорога домой", NORTH, NIGHT, 2, 2021, 392, 30, "0x3060c0", genre=ELECTRONIC),
    Song(f"{NORTH}/{NIGHT}/03 Тишина.flac", "Тишина", NORTH, NIGHT, 3, 2021, 440, 28, "0x3060c0", PLAIN_LYRICS, genre=ELECTRONIC),
    Song(f"{NORTH}/{NIGHT}/04 Рассвет.mp3", "Рассвет", NORTH, NIGHT, 4, 2021, 494, 26, "0x3060c0", genre=ELECTRONIC),
    Song(f"{HARBOR}/{WATER}/01 Harbor Lights.m4a", "Harbor Lights", HARBOR, WATER, 1, 2019, 523, 32, "0xd07020", genre=AMBIENT),
    Song(f"{HARBOR}/{WATER}/02 Tidal.mp3", "Tidal", HARBOR, WATER, 2, 2019, 587, 28, "0xd07020", genre=AMBIENT),
    Song(f"{HARBOR}/{WATER}/03 Salt Wind.mp3", "Salt Wind", HARBOR, WATER, 3, 2019, 659, 24, genre=AMBIENT),
    Song("Lena Moss - Paper Boats.mp3", "Paper Boats", "Lena Moss", "", 0, 2023, 698, 30, "0x40a060", genre="(13)"),
    Song("Mira Lane - Night Swim.mp3", "Night Swim", "Mira Lane", "", 0, 0, 740, 20, tagged=False),
]
# The numeric ID3 genre (13) reads as its name.
POP = "Pop"
UNTAGGED = SONGS[-1]

# A second folder, not in the library until it is added from the window.
EXTRA = [
    Song("Coastline/01 Low Tide.mp3", "Low Tide", "Coastline", "Shore", 1, 2024, 370, 40, genre=AMBIENT),
    Song("Coastline/02 High Tide.mp3", "High Tide", "Coastline", "Shore", 2, 2024, 415, 40, genre=AMBIENT),
]
BY_TITLE = {song.title: song for song in SONGS}

# "Огни" has a synced .lrc: a new line every 2.5 s from the start.
SYNCED = BY_TITLE["Огни"]
SYNCED_LINES = [f"Строка {n}" for n in range(1, 15)]
# "Тишина" has plain lyrics in its tags.
PLAIN = BY_TITLE["Тишина"]

PLAYLIST_FILE = "Вечерний микс.m3u8"
PLAYLIST_NAME = "Вечерний микс"
PLAYLIST_SONGS = [BY_TITLE["Tidal"], BY_TITLE["Огни"], BY_TITLE["Paper Boats"]]

_lock = threading.Lock()
_folder = None


def _ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True, timeout=120)


def _make_song(root, song):
    target = root / song.file
    target.parent.mkdir(parents=True, exist_ok=True)
    inputs = ["-f", "lavfi", "-i", f"sine=frequency={song.hz}:duration={song.seconds}:sample_rate=44100"]
    maps = ["-map", "0:a"]
    if song.cover:
        cover = root / ".covers" / (song.cover + ".png")
        inputs += ["-i", str(cover)]
        maps += ["-map", "1:v", "-c:v", "png", "-disposition:v", "attached_pic"]
    tags = {"title": song.title, "artist": song.artist, "date": str(song.year)} if song.tagged else {}
    if song.genre:
        tags["genre"] = song.genre
    if song.album:
        tags.update(album=song.album, album_artist=song.artist)
    if song.number:
        tags["track"] = str(song.number)
    if song.lyrics:
        tags["LYRICS"] = song.lyrics
    metadata = [arg for key, value in tags.items() for arg in ("-metadata", f"{key}={value}")]
    suffix = target.suffix
    codec = {".mp3": ["-c:a", "libmp3lame", "-b:a", "128k", "-id3v2_version", "3"],
             ".flac": ["-c:a", "flac"],
             ".m4a": ["-c:a", "aac", "-b:a", "128k"]}[suffix]
    _ffmpeg(*inputs, *maps, "-ac", "2", *codec, *metadata, str(target))


def _make(root):
    covers = root / ".covers"  # hidden: the module skips dot folders
    covers.mkdir(parents=True)
    colours = {song.cover for song in SONGS if song.cover}
    with ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda c: _ffmpeg("-f", "lavfi", "-i", f"color=c={c}:s=300x300,drawbox=x=60:y=60:w=180:h=180:color=white@0.6:t=fill",
                                        "-frames:v", "1", str(covers / (c + ".png"))), colours))
        list(pool.map(lambda song: _make_song(root, song), SONGS))
    lrc = "\n".join(f"[{int(t // 60):02d}:{t % 60:05.2f}]{text}"
                    for t, text in ((i * 2.5, line) for i, line in enumerate(SYNCED_LINES)))
    (root / SYNCED.file).with_suffix(".lrc").write_text(f"[ti:{SYNCED.title}]\n{lrc}\n", encoding="utf-8")
    (root / PLAYLIST_FILE).write_text(
        f"#EXTM3U\n#PLAYLIST:{PLAYLIST_NAME}\n" + "".join(
            f"#EXTINF:{s.seconds},{s.artist} - {s.title}\n{s.file}\n" for s in PLAYLIST_SONGS), encoding="utf-8")


def music_folder():
    """The library's folder, made on first use in this process."""
    global _folder
    with _lock:
        if _folder is None:
            root = Path(tempfile.mkdtemp(prefix="lumitone-music-"))
            atexit.register(shutil.rmtree, root, ignore_errors=True)
            _make(root)
            _folder = root
        return _folder


_extra = None


def extra_folder():
    """A second music folder holding EXTRA, made on first use in this process."""
    global _extra
    with _lock:
        if _extra is None:
            root = Path(tempfile.mkdtemp(prefix="lumitone-more-music-"))
            atexit.register(shutil.rmtree, root, ignore_errors=True)
            for song in EXTRA:
                _make_song(root, song)
            _extra = root
        return _extra


def ui_app(prepare=None, args=()):
    """The real player with the built web UI and the real music module over this library,
    played into a fakesink that keeps real time. LUMITONE_E2E_WEB may name another build
    of the web UI (a folder like build/resources/web) to try it without the full build."""
    folder = music_folder()

    def setup(app):
        app.env["LUMI_MUSIC_DIRS"] = str(folder)
        app.env["LUMITONE_AUDIO_SINK"] = "fakesink sync=true"
        if prepare:
            prepare(app)

    return App(args=args, prepare=setup, web=os.environ.get("LUMITONE_E2E_WEB", BUILT_WEB), module=True)


# Driving the real UI over this library.

SPACE = "\ue00d"
ESCAPE = "\ue00c"
ARROW_UP = "\ue013"
CONTROL = "\ue009"
BACKSPACE = "\ue003"

# Wraps the bridge's message handler so a test sees every call the page makes and
# how it was answered. bridge.ts keeps the handler object and looks postMessage up
# on each call, so a wrapper set on the object sees them all.
SPY = """
const handler = window.webkit.messageHandlers.lumi;
if (!window.__posts) {
  window.__posts = [];
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (body) => {
    const record = {body: JSON.parse(JSON.stringify(body))};
    window.__posts.push(record);
    const reply = post(body);
    reply.then(v => { record.reply = {value: v === undefined ? null : v}; },
               e => { record.reply = {error: String(e)}; });
    return reply;
  };
}
window.__posts.length = 0;
"""


def state(app):
    """The player's snapshot as the native side has it (None when it has no track)."""
    reply = app.bridge("player.state")
    assert "error" not in reply, reply
    return reply["value"]


def wait_state(app, check, timeout=60, message="the player's state"):
    last = []

    def good():
        last[:] = [state(app)]
        return last[0] if last[0] and check(last[0]) else None
    try:
        return wait_for(good, timeout=timeout, interval=0.2, message=message)
    except AssertionError as failure:
        snapshot = dict(last[0] or {}, tracks=[t.get("title") for t in (last[0] or {}).get("tracks", [])])
        raise AssertionError(f"{failure}; last state {snapshot}") from None


def wait_playing(app, song, timeout=60):
    """Waits until `song` plays and its position has moved past the start."""
    return wait_state(app, lambda s: s["id"] == song.id and s["playing"] and not s["loading"]
                      and s["position"] > 0.3, timeout, f"{song.title!r} to play")


def row(song):
    return f'[data-testid="track-row"][data-id="{song.id}"]'


def wait_indexed(app, timeout=90):
    """The module indexes the library on first start: waits until a search finds it."""
    def found():
        reply = app.bridge("api", path="/api/search?q=Paper%20Boats")
        return reply.get("value", {}).get("total")
    wait_for(found, timeout=timeout, interval=0.3, message="the music module to index the library")


def go(app, name):
    """Opens a section through its link in the side navigation or the bottom tabs; by its
    address when the narrow layout has no tab for it."""
    link = f'nav a[href="#/{name}"]'
    if app.execute("return [...document.querySelectorAll(arguments[0])].some(e => e.getClientRects().length)", link):
        app.click_css(link)
    else:
        app.execute("location.hash = arguments[0]", f"#/{name}")
    app.wait_css("main h1")


def search(app, text, song=None, timeout=60, here=False):
    """Types `text` into the search field, replacing what it held, and waits for `song`'s row.
    Opens the search screen first unless `here` (typing elsewhere opens it by itself)."""
    if not here and app.execute("return location.hash") != "#/search":
        go(app, "search")
    field = app.wait_css('input[data-testid="search"]')
    app.session.click(field)
    if app.execute("return arguments[0].value", field):
        app.session.send_keys(field, CONTROL + "a" + CONTROL + BACKSPACE)
    if app.execute("return location.hash") == "#/search":
        # No rows of the last query left to be mistaken for the results of this one.
        app.wait_gone('main [data-testid="track-row"]')
    app.session.send_keys(field, text)
    if song:
        # The module may still be reading the library on a first start.
        return app.wait_css(row(song), timeout=timeout, message=f"{song.title!r} in the results for {text!r}")


def menu_item(app, song, label):
    """Opens a track row's actions menu and clicks the item with this text."""
    app.click_css(f'{row(song)} [data-testid="track-menu"]')
    item = wait_for(lambda: app.execute(
        "return [...document.querySelectorAll('[role=menuitem]')]"
        ".find(e => e.textContent.trim() === arguments[0] && e.getClientRects().length) || null", label),
        timeout=30, interval=0.1, message=f"the menu item {label!r}")
    app.session.click(item)


def click_text(app, css, text, exact=True, timeout=30):
    """Clicks the first shown element matching `css` whose text is `text` (or holds it)."""
    def attempt():
        element = app.execute(
            "return [...document.querySelectorAll(arguments[0])].find(e => (arguments[2] ? e.textContent.trim() === arguments[1]"
            " : e.textContent.includes(arguments[1])) && e.getClientRects().length) || null", css, text, exact)
        if not element:
            return False
        try:
            app.session.click(element)
            return True
        except WebDriverError as failure:
            if failure.error in ("element click intercepted", "element not interactable", "stale element reference"):
                return False
            raise
    wait_for(attempt, timeout=timeout, interval=0.2, message=f"a click on {css!r} {text!r}")


def chord(app, *keys):
    """Presses the keys together (Ctrl+→) and lets them go in reverse order."""
    steps = [{"type": "keyDown", "value": k} for k in keys] + [{"type": "keyUp", "value": k} for k in reversed(keys)]
    app.session.actions([{"type": "key", "id": "keyboard", "actions": steps}])
    app.session.release_actions()


def spy(app):
    """Starts recording the page's bridge calls (and forgets those recorded so far)."""
    app.execute(SPY)


def posts(app, method):
    return [p for p in app.execute("return window.__posts") if p["body"].get("method") == method]


class UiCase(AppTestCase):
    """One real player over the music library for the whole class."""

    @classmethod
    def make_app(cls):
        return ui_app(cls.prepare, cls.launch_args)
        wait_indexed(cls.app)

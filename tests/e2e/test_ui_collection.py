"""The listener's own collection through the real UI and the real music module: the
library's views (tracks sorted and filtered, artists, albums, genres, folders), a
multi-selection, a music folder added through the desktop's folder chooser (a test
FileChooser portal on the run's bus) while music plays, and the welcome of an empty
library."""

import json
import os
import re
import subprocess
import unittest
from pathlib import Path

from harness import BUILT_WEB, HERE, App, wait_for
from music import (AMBIENT, BY_TITLE, ELECTRONIC, ESCAPE, EXTRA, HARBOR, NIGHT, NORTH, POP, SONGS, UNTAGGED, WATER,
                   CONTROL, UiCase, chord, extra_folder, go, music_folder, row, search, state, wait_playing, wait_state)

SHIFT = "\ue008"
ARROW_DOWN = "\ue015"

ROWS = "main [data-testid='track-row']"
FILTER = "main [data-testid='collection-filter']"


def open_view(app, view):
    """Opens one of the library's views by its tab."""
    go(app, "library")
    app.click_css(f'[data-testid="view-{view}"]')
    wait_for(lambda: app.execute("return location.hash") == f"#/library/{view}", message=f"the {view} view")


def shown(app, css=ROWS, attr="id"):
    """The data-<attr> of the shown rows or cards, in the order they stand."""
    return app.execute(
        "return [...document.querySelectorAll(arguments[0])]"
        ".sort((a, b) => (+a.dataset.index || 0) - (+b.dataset.index || 0)).map(e => e.dataset[arguments[1]])",
        css, attr)


def wait_shown(app, expected, css=ROWS, attr="id", ordered=False, timeout=60, message=None):
    want = list(expected) if ordered else set(expected)
    last = []

    def good():
        last[:] = [shown(app, css, attr)]
        return (last[0] if ordered else set(last[0])) == want
    try:
        wait_for(good, timeout=timeout, interval=0.2, message=message or f"{css} to show {expected}")
    except AssertionError as failure:
        raise AssertionError(f"{failure}; shown {last[0] if last else None}") from None


def ids(songs):
    return [s.id for s in songs]


def set_filter(app, text):
    field = app.wait_css(FILTER)
    app.session.click(field)
    app.session.send_keys(field, CONTROL + "a" + CONTROL + "\ue003")
    if text:
        app.session.send_keys(field, text)


def choose_sort(app, value):
    """Picks an order in a grid view's sort list, as a change of the select would."""
    select = app.wait_css("main [data-testid='collection-sort']")
    app.execute("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('change', {bubbles: true}))",
                select, value)


def click_with(app, element, key):
    """A real click on `element` with `key` (Ctrl, Shift) held down."""
    box = app.session.rect(element)
    x, y = round(box["x"] + min(box["width"] / 2, 200)), round(box["y"] + box["height"] / 2)
    app.session.actions([
        {"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "pause", "duration": 0}, {"type": "pause", "duration": 0},
            {"type": "pause", "duration": 0}, {"type": "keyUp", "value": key}]},
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pause", "duration": 0},
            {"type": "pointerMove", "duration": 0, "origin": "viewport", "x": x, "y": y},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}, {"type": "pause", "duration": 0}]}])
    app.session.release_actions()


def library_doc(app):
    try:
        return json.loads(app.library_file.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None


class Views(UiCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        wait_for(lambda: (cls.app.bridge("api", path="/api/library/status").get("value") or {}).get("tracks") == len(SONGS)
                 and not cls.app.bridge("api", path="/api/library/status")["value"]["scanning"],
                 timeout=120, interval=0.5, message="the module to read the whole library")

    def test_tracks_are_all_listed_sorted_by_any_column_and_filtered_as_you_type(self):
        app = self.app
        open_view(app, "tracks")
        wait_shown(app, ids(SONGS), message="every track of the library")
        app.wait_text("main [data-testid='collection-count']", lambda t: t == f"{len(SONGS)} треков")
        # A file without tags named "Artist - Title" is listed as both.
        untagged = app.wait_text(row(UNTAGGED), lambda t: "Night Swim" in t)
        self.assertIn("Mira Lane", untagged)

        # Each column sorts on its first click and reverses on the next.
        water = [s for s in SONGS if s.album == WATER]
        set_filter(app, "harbor")
        wait_shown(app, ids(water), message="the filter to narrow to Blue Harbor")
        by_length = sorted(water, key=lambda s: s.seconds)
        by_title = sorted(water, key=lambda s: s.title)
        for column, order, expected in [("duration", "asc", by_length), ("duration", "desc", by_length[::-1]),
                                        ("title", "asc", by_title), ("title", "desc", by_title[::-1])]:
            with self.subTest(column=column, order=order):
                app.click_css(f'main [data-testid="sort-{column}"]')
                wait_for(lambda: app.execute("return document.querySelector(arguments[0]).dataset.order",
                                             f'main [data-testid="sort-{column}"]') == order,
                         message=f"the {column} header to show {order}")
                wait_shown(app, ids(expected), ordered=True)

        # The module's folding: any case, Cyrillic, the start of a word.
        for text, expected in [("тиш", [BY_TITLE["Тишина"]]), ("PAPER bo", [BY_TITLE["Paper Boats"]]),
                               ("mira", [UNTAGGED]), ("ночной", [s for s in SONGS if s.album == NIGHT])]:
            with self.subTest(filter=text):
                set_filter(app, text)
                wait_shown(app, ids(expected))
        set_filter(app, "нет такого трека")
        app.wait_css("main [data-testid='collection-empty']")
        set_filter(app, "")
        wait_shown(app, ids(SONGS))

        # By year: the tagged years never go down.
        app.click_css('main [data-testid="sort-year"]')
        years = {s.id: s.year for s in SONGS}

        def ascending():
            seen = [years[i] for i in shown(app) if years.get(i)]
            return len(seen) == len([s for s in SONGS if s.year]) and seen == sorted(seen)
        wait_for(ascending, message="the tracks sorted by year")

    def test_artists_albums_genres_and_folders(self):
        app = self.app
        artists = {NORTH, HARBOR, "Lena Moss", "Mira Lane"}
        open_view(app, "artists")
        wait_for(lambda: set(app.execute("return [...document.querySelectorAll('main [data-testid=\"artist-card\"] .name')]"
                                         ".map(e => e.textContent.trim())")) == artists, message="the artists")
        artist_names = ("return [...document.querySelectorAll('main [data-testid=\"artist-card\"] .name')]"
                        ".map(e => e.textContent.trim())")
        # By the number of tracks: most first.
        choose_sort(app, "tracks")
        wait_for(lambda: app.execute(artist_names)[:2] == [NORTH, HARBOR], message="the artists by their tracks")
        set_filter(app, "сев")
        wait_for(lambda: app.execute(artist_names) == [NORTH], message="the artists filtered")

        # Albums: only real albums; a single without an album tag is not one.
        open_view(app, "albums")
        names = "return [...document.querySelectorAll('main [data-testid=\"album-card\"] .name')].map(e => e.textContent.trim())"
        wait_for(lambda: set(app.execute(names)) == {NIGHT, WATER}, message="the albums")
        # By year, then the other way round.
        choose_sort(app, "year")
        wait_for(lambda: app.execute(names) == [WATER, NIGHT], message="the albums by year")
        app.click_css("main [data-testid='collection-order']")
        wait_for(lambda: app.execute(names) == [NIGHT, WATER], message="the albums by year, newest first")
        app.click_css('main [data-testid="album-card"]:has(.name)')
        app.wait_css(ROWS)

        # Genres, the numeric ID3 one by its name, tracks without one together.
        open_view(app, "genres")
        wait_shown(app, [ELECTRONIC, AMBIENT, POP, ""], css="main [data-testid='genre-card']", attr="name",
                   message="the genres")
        app.wait_text("main [data-testid='genre-card'][data-name='']", lambda t: "Без жанра" in t)
        for genre, expected in [(ELECTRONIC, [s for s in SONGS if s.album == NIGHT]), ("", [UNTAGGED]),
                                (POP, [BY_TITLE["Paper Boats"]])]:
            with self.subTest(genre=genre):
                open_view(app, "genres")
                app.click_css(f"main [data-testid='genre-card'][data-name='{genre}']")
                app.wait_text("main h1", lambda t: t == (genre or "Без жанра"))
                wait_shown(app, ids(expected))
        # The genre's albums above its tracks.
        open_view(app, "genres")
        app.click_css(f"main [data-testid='genre-card'][data-name='{ELECTRONIC}']")
        wait_for(lambda: app.execute(names) == [NIGHT], message="the genre's album")

        # Folders as on disk: the music folder, its sub-folders and the tracks in each.
        root = str(music_folder())
        open_view(app, "folders")
        wait_shown(app, [root], css="main [data-testid='folder-entry']", attr="path", message="the music folder")
        app.click_css(f"main [data-testid='folder-entry'][data-path='{root}']")
        wait_shown(app, [f"{root}/{NORTH}", f"{root}/{HARBOR}"], css="main [data-testid='folder-entry']", attr="path")
        wait_shown(app, ids([BY_TITLE["Paper Boats"], UNTAGGED]), message="the tracks lying in the music folder itself")
        app.wait_text(f"main [data-testid='folder-entry'][data-path='{root}/{NORTH}']", lambda t: "4 трека" in t)
        app.click_css(f"main [data-testid='folder-entry'][data-path='{root}/{NORTH}']")
        app.click_css(f"main [data-testid='folder-entry'][data-path='{root}/{NORTH}/{NIGHT}']")
        wait_shown(app, ids([s for s in SONGS if s.album == NIGHT]))
        trail = app.wait_text("main [data-testid='breadcrumb']", lambda t: NIGHT in t)
        self.assertEqual([p.strip() for p in trail.split("›")], ["Папки", Path(root).name, NORTH, NIGHT])
        app.execute("[...document.querySelectorAll(\"main [data-testid='breadcrumb'] button\")].pop().click()")
        wait_for(lambda: app.execute("return decodeURIComponent(location.hash)") == f"#/folder/{root}/{NORTH}",
                 message="the breadcrumb back up")

    def test_multi_select_then_queue_and_like(self):
        app = self.app
        water = sorted([s for s in SONGS if s.album == WATER], key=lambda s: s.title)  # Harbor Lights, Salt Wind, Tidal
        open_view(app, "tracks")
        set_filter(app, "harbor")
        wait_shown(app, ids(water))
        app.click_css('main [data-testid="sort-title"]')
        wait_for(lambda: app.execute("return document.querySelector('main [data-testid=\"sort-title\"]').dataset.order") == "asc",
                 message="sorted by title")
        wait_shown(app, ids(water), ordered=True)

        # From the keyboard: Shift+↓ from a focused row selects down from it.
        app.execute("arguments[0].focus()", app.wait_css(row(water[0])))
        chord(app, SHIFT, ARROW_DOWN)
        app.wait_text("main [data-testid='selection-count']", lambda t: t == "Выбрано: 2 трека")
        app.session.keys(ESCAPE)
        app.wait_gone("main [data-testid='selection-bar']")

        app.click_css(f"{row(water[0])} .main")
        app.wait_text("main [data-testid='selection-count']", lambda t: t == "Выбрано: 1 трек")
        click_with(app, app.wait_css(f"{row(water[2])} .main"), SHIFT)
        app.wait_text("main [data-testid='selection-count']", lambda t: t == "Выбрано: 3 трека")
        click_with(app, app.wait_css(f"{row(water[1])} .main"), CONTROL)
        app.wait_text("main [data-testid='selection-count']", lambda t: t == "Выбрано: 2 трека")
        self.assertEqual(app.execute("return [...document.querySelectorAll('main [data-selected=\"true\"]')].map(e => e.dataset.id)"),
                         [water[0].id, water[2].id])

        app.click_css("main [data-testid='selection-bar'] button[aria-label='В очередь']")
        snapshot = wait_state(app, lambda s: [t["id"] for t in s["tracks"]][-2:] == [water[0].id, water[2].id],
                              message="the two selected tracks in the queue")
        self.assertTrue(snapshot["tracks"])
        app.click_css("main [data-testid='selection-bar'] button[aria-label='Нравится']")

        def liked():
            doc = library_doc(app)
            return doc and {water[0].id, water[2].id} <= {t["id"] for t in doc["liked"]}
        wait_for(liked, timeout=30, message="both tracks liked in library.json")
        if (state(app) or {}).get("playing"):
            app.bridge("player.toggle")


def chooser(app, answer):
    """Starts the test FileChooser portal on the app's bus, answering with `answer`."""
    process = subprocess.Popen(["/usr/bin/python3", str(HERE.parent / "support" / "fake_chooser.py"), str(answer)], env=app.env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    line = process.stdout.readline().strip()
    if line != "ready":
        process.kill()
        raise RuntimeError(f"the test chooser did not start: {line} {process.stdout.read()[:500]}")
    app.env["GTK_USE_PORTAL"] = "1"
    app.chooser = process


def chooser_calls(app):
    done = app.run("gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                   "/org/freedesktop/portal/desktop", "--method", "org.lumitone.test.FakeChooser.Calls")
    text = done.stdout.decode().strip()
    return json.loads(re.match(r"^\('(.*)',\)$", text, re.S).group(1).replace("\\'", "'")) if text else []


def settings_file(app):
    return app.root / "config" / "lumitone" / "settings.json"


def module_app(prepare):
    """The real player and module with no LUMI_MUSIC_DIRS: the folders are the window's to choose."""
    def setup(app):
        app.env.pop("LUMI_MUSIC_DIRS", None)
        app.env["LUMITONE_AUDIO_SINK"] = "fakesink sync=true"
        prepare(app)
    return App(prepare=setup, web=os.environ.get("LUMITONE_E2E_WEB", BUILT_WEB), module=True)


class AddFolder(UiCase):
    """The music folder chosen in the settings store; a second one added from the window."""

    @classmethod
    def make_app(cls):
        def prepare(app):
            path = settings_file(app)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(json.dumps({"musicFolders": [str(music_folder())]}), encoding="utf-8")
            chooser(app, extra_folder())
        return module_app(prepare)

    def test_added_folder_lists_its_tracks_without_restart_or_stopping_playback(self):
        app = self.app
        extra = str(extra_folder())
        # Playing an album (two minutes) from the first folder.
        night = [s for s in SONGS if s.album == NIGHT]
        search(app, NIGHT, night[-1])
        app.click_css('[data-testid="play-all"]')
        before = wait_playing(app, night[0])

        def still_playing():
            """Neither stopped nor started again: the same queue, further on."""
            now = state(app)
            self.assertTrue(now["playing"], now)
            self.assertEqual([t["id"] for t in now["tracks"]], [t["id"] for t in before["tracks"]])
            self.assertTrue(now["index"] > before["index"] or now["position"] > before["position"], now)

        go(app, "settings")
        app.wait_css(f"main [data-testid='music-folder'][data-path='{music_folder()}']")
        self.assertIsNone(app.execute("return document.querySelector('[data-testid=\"folders-from-env\"]')"))
        app.click_css("main [data-testid='folder-add']")
        calls = wait_for(lambda: chooser_calls(app), timeout=30, message="the folder chooser to be asked")
        self.assertEqual(calls[0]["method"], "OpenFile")
        self.assertTrue(calls[0]["options"].get("directory"), calls[0])

        # Listed with its tracks as the module reads it.
        entry = f"main [data-testid='music-folder'][data-path='{extra}']"
        app.wait_text(entry, lambda t: f"{len(EXTRA)} трека" in t, timeout=60)
        stored = json.loads(settings_file(app).read_text(encoding="utf-8"))
        self.assertEqual(stored["musicFolders"], [str(music_folder()), extra])
        self.assertEqual(app.bridge("folders.get")["value"], {"folders": [str(music_folder()), extra], "fromEnv": False})

        open_view(app, "tracks")
        titles = "return [...document.querySelectorAll(arguments[0])].map(r => r.querySelector('.title').textContent.trim())"
        wait_for(lambda: set(app.execute(titles, ROWS)) == {s.title for s in SONGS + EXTRA}, timeout=60,
                 message="the new folder's tracks in the list")
        still_playing()

        # Removed again: its tracks leave, the others stay; the files stay on disk.
        go(app, "settings")
        app.click_css(f"{entry} [data-testid='folder-remove']")
        app.wait_gone(entry)
        open_view(app, "tracks")
        wait_for(lambda: set(app.execute(titles, ROWS)) == {s.title for s in SONGS}, timeout=60,
                 message="the removed folder's tracks gone")
        self.assertTrue(all((extra_folder() / s.file).is_file() for s in EXTRA))
        still_playing()
        app.bridge("player.toggle")


class Welcome(UiCase):
    """A first start with no music anywhere: the welcome offers a folder, not a variable."""

    @classmethod
    def make_app(cls):
        def prepare(app):
            empty = app.root / "no-music"
            empty.mkdir()
            (app.root / "config" / "user-dirs.dirs").write_text(f'XDG_MUSIC_DIR="{empty}"\n', encoding="utf-8")
            chooser(app, music_folder())
        return module_app(prepare)

    def test_empty_library_welcomes_and_a_chosen_folder_fills_the_home_screen(self):
        app = self.app
        go(app, "home")
        welcome = app.wait_text("main [data-testid='welcome']", lambda t: "Добавить папку" in t, timeout=90)
        self.assertNotIn("LUMI_MUSIC_DIRS", welcome)
        app.click_css("main [data-testid='welcome-add']")
        app.wait_gone("main [data-testid='welcome']", timeout=90)
        app.wait_css("main [data-testid='home-added'] [data-testid='track-row']", timeout=90)
        go(app, "settings")
        app.wait_text(f"main [data-testid='music-folder'][data-path='{music_folder()}']",
                      lambda t: f"{len(SONGS)} треков" in t, timeout=90)
        self.assertNotIn("переменной окружения", app.text("main [data-testid='music-folders']"))


if __name__ == "__main__":
    unittest.main()

"""Two real players (separate XDG folders) on one account of the real lumitone-service:
sign-up and sign-in on the account screen, playlists made on both at once end on both,
and a playlist shared from one opens by its link in the other."""

import json
import secrets
import shutil
import sys
import unittest
from pathlib import Path

from harness import BUILD, wait_for
from music import BY_TITLE, click_text, go, menu_item, search, ui_app, wait_indexed

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "service"))
from service_process import Service, TempFolder, make_cert  # noqa: E402

ENTER = "\ue007"


def library_names(app):
    try:
        doc = json.loads(app.library_file.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return set()
    return {entry["name"] for entry in doc.get("playlists", [])}


class TwoComputers(unittest.TestCase):
    login = "ivan-" + secrets.token_hex(3)
    password = "пароль-" + secrets.token_hex(4)

    @classmethod
    def setUpClass(cls):
        folder = TempFolder()
        cls.addClassCleanup(folder.cleanup)
        make_cert(folder.path)
        # SQLite here whatever the environment says: the back-ends have tests of their own.
        cls.service = Service("sqlite:" + str(folder.path / "service.sqlite"), folder.path)
        cls.addClassCleanup(cls.service.stop)

        def point_at_service(app):
            # The build's config.json with this service's address, and its certificate to pin.
            config = json.loads((BUILD / "resources" / "config.json").read_text())
            config["url"] = "https://127.0.0.1:%d" % cls.service.port
            (app.resources / "config.json").unlink()
            (app.resources / "config.json").write_text(json.dumps(config))
            shutil.copy(folder.path / "server.pem", app.resources / "server.pem")

        cls.one = ui_app(point_at_service)
        cls.addClassCleanup(cls.one.close)
        cls.two = ui_app(point_at_service)
        cls.addClassCleanup(cls.two.close)
        wait_indexed(cls.one)
        wait_indexed(cls.two)

    def enter(self, app, create):
        go(app, "account")
        if create:
            click_text(app, "main button", "Создать аккаунт")
            app.type_css('input[name="name"]', "Иван")
        app.type_css('input[name="login"]', self.login)
        app.type_css('input[name="password"]', self.password + ENTER)
        app.wait_css('[data-testid="devices"]', timeout=60, message="the signed-in account screen")

    def new_playlist(self, app, name):
        go(app, "library")
        app.click_css('[data-testid="new-playlist"]')
        app.type_css('input[aria-label="Название нового плейлиста"]', name + ENTER)

    def test_1_playlists_made_on_both_computers_at_once_end_on_both(self):
        self.enter(self.one, create=True)
        self.enter(self.two, create=False)
        # Both computers are listed, each marking itself.
        go(self.one, "home")
        go(self.one, "account")
        wait_for(lambda: self.one.execute("return document.querySelectorAll('[data-testid=devices] li').length") == 2,
                 timeout=30, message="two devices listed")
        self.assertEqual(self.one.text('[data-testid="devices"]').count("этот компьютер"), 1)

        self.new_playlist(self.one, "Из дома")
        self.new_playlist(self.two, "С работы")
        both = {"Из дома", "С работы"}
        try:
            wait_for(lambda: both <= library_names(self.one) and both <= library_names(self.two), timeout=90,
                     interval=0.5, message="both playlists on both computers")
        except AssertionError:
            stored = self.service.request("GET", "/api/library", token=self.token())[1]
            self.fail("one: %s, two: %s, service: %s" % (library_names(self.one), library_names(self.two), stored))
        status, reply = self.service.request("GET", "/api/library", token=self.token())
        self.assertEqual({entry["name"] for entry in reply["library"]["playlists"]}, both)

    def test_2_a_shared_playlist_opens_on_the_other_computer(self):
        song = BY_TITLE["Дорога домой"]
        search(self.one, song.title, song)
        menu_item(self.one, song, "Добавить в плейлист…")
        self.one.wait_css('[data-testid="add-to-playlist"]')
        click_text(self.one, '[data-testid="add-to-playlist"] button', "Из дома", exact=False)
        self.one.wait_gone('[data-testid="add-to-playlist"]')
        go(self.one, "library")
        click_text(self.one, '[data-testid="playlist-card"]', "Из дома", exact=False)
        click_text(self.one, "main button", "Поделиться")
        link = wait_for(lambda: (lambda out: out if out.startswith("lumitone://share/") else None)(
            self.one.run("xclip", "-o", "-selection", "clipboard").stdout.decode().strip()),
            timeout=30, interval=0.3, message="the link on the clipboard")

        self.two.launch(link)
        self.two.wait_text('[data-testid="shared-title"]', lambda t: t == "Из дома", timeout=60)
        # The track is matched against the second computer's own music folders and plays from there.
        self.two.wait_css('main [data-testid="track-row"]', timeout=60)
        self.assertIn(song.title, self.two.text("main"))

    def token(self):
        status, reply = self.service.request("POST", "/api/auth/login", {"login": self.login, "key": self.key()})
        self.assertEqual(status, 200)
        return reply["token"]

    def key(self):
        return self.one.bridge("you.authKey", login=self.login, password=self.password)["value"]


if __name__ == "__main__":
    unittest.main()

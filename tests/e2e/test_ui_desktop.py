"""The real window where the desktop gives no help: a secret service that never
answers (a keyring whose unlock prompt waits) and no StatusNotifier host on the
bus. The page loads all the same, says sign-in waits for the keyring, and the
settings say the tray is unavailable and how recognition's shortcut stands."""

import os
import subprocess
import unittest

from harness import BUILT_WEB, HERE, WAYLAND, App, AppTestCase
from music import go

SILENT = HERE / "silent_secrets.py"


def start_silent_secrets(app):
    process = subprocess.Popen(["/usr/bin/python3", str(SILENT)], env=app.env, stdout=subprocess.PIPE, text=True)
    app.silent_secrets = process
    if process.stdout.readline().strip() != "ready":
        raise RuntimeError("the stand-in secret service did not start")


class WithoutKeyringOrTray(AppTestCase):
    @classmethod
    def make_app(cls):
        return App(prepare=start_silent_secrets, web=os.environ.get("LUMITONE_E2E_WEB", BUILT_WEB))

    def test_sign_in_waits_for_the_keyring(self):
        go(self.app, "account")
        self.app.wait_css('[data-testid="keyring-waiting"]', timeout=30)
        self.assertIn("разблокировки связки ключей", self.app.text('[data-testid="keyring-waiting"]'))
        # The calls that need the key answer within their bound; the others at once.
        self.assertIn("Вход ждёт разблокировки связки ключей", self.app.bridge("auth.get").get("error", ""))
        self.assertIn("value", self.app.bridge("device.name"))

    def test_settings_say_the_tray_is_unavailable_and_how_the_shortcut_stands(self):
        go(self.app, "settings")
        self.app.wait_css('[data-testid="tray-missing"]', timeout=30)
        self.assertIn("Значок в трее недоступен", self.app.text('[data-testid="tray-missing"]'))
        keys = self.app.execute("return [...document.querySelectorAll('.keys dt')].map(e => e.textContent.trim())")
        if WAYLAND:
            # Weston offers no shortcuts portal, and there is no GNOME here to take one.
            self.app.wait_css('[data-testid="shortcut-missing"]', timeout=30)
            self.assertIn("lumitone lumitone://listen", self.app.text('[data-testid="shortcut-missing"]'))
            self.assertFalse(any("Ctrl+Alt+S" in key for key in keys), keys)
        else:
            # On X11 the player grabs the key itself.
            self.assertTrue(any("Ctrl+Alt+S" in key for key in keys), keys)
            self.assertEqual(self.app.execute("return document.querySelector('[data-testid=\"shortcut-missing\"]')"), None)


if __name__ == "__main__":
    unittest.main()

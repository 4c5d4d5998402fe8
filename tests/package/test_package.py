"""The Debian package, for real: built by CPack, checked by lintian, installed with
apt-get on this machine, started under Xvfb, handed a "lumitone:" link through
xdg-open, then purged (also when a check fails) leaving nothing behind.

Installing needs root (CI runs as root on Debian 12); elsewhere the install part
is skipped and only the package and its lint are checked.

    cd tests/package && LUMITONE_BUILD=<build dir> /usr/bin/python3 -m unittest -v test_package
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))

from harness import App, BUILD, wait_for  # noqa: E402

# Everything the package puts on the system.
INSTALLED = [
    "/usr/bin/lumitone",
    "/usr/lib/lumitone",
    "/usr/share/applications/org.lumitone.Lumitone.desktop",
    "/usr/share/metainfo/org.lumitone.Lumitone.metainfo.xml",
    "/usr/share/icons/hicolor/scalable/apps/lumitone.svg",
    "/usr/share/icons/hicolor/48x48/apps/lumitone.png",
    "/usr/share/icons/hicolor/256x256/apps/lumitone.png",
    "/usr/share/doc/lumitone",
]


def run(*command, timeout=600, **kwargs):
    return subprocess.run(list(command), capture_output=True, text=True, timeout=timeout, **kwargs)


OUT = None
DEB = None


def setUpModule():
    """Builds the package once for every test of this module."""
    global OUT, DEB
    OUT = Path(tempfile.mkdtemp(prefix="lumitone-deb-"))
    made = run("cpack", "-G", "DEB", "--config", str(BUILD / "CPackConfig.cmake"), "-B", str(OUT))
    if made.returncode != 0:
        raise AssertionError(f"cpack failed:\n{made.stdout[-3000:]}\n{made.stderr[-3000:]}")
    found = glob.glob(str(OUT / "lumitone_*.deb"))
    if len(found) != 1:
        raise AssertionError(f"expected one package, found {found}: {made.stdout[-2000:]}")
    DEB = Path(found[0])


def tearDownModule():
    shutil.rmtree(OUT, ignore_errors=True)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = DEB

    def field(self, name):
        return run("dpkg-deb", "--field", str(self.deb), name).stdout.strip()

    def test_dependencies_come_from_the_linked_libraries(self):
        depends = self.field("Depends")
        # Found by dpkg-shlibdeps in the program's ELF file, with versions.
        for package in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libgstreamer1.0-0", "libsecret-1-0", "libc6"):
            self.assertRegex(depends, rf"(^|, ){package} \(>= ", depends)
        self.assertEqual(self.field("Package"), "lumitone")
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())

    def test_lintian_finds_no_errors(self):
        lint = run("lintian", "--fail-on", "error", "--no-tag-display-limit", str(self.deb), timeout=900)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        self.assertNotRegex(lint.stdout, r"(?m)^E: ", lint.stdout)

    def test_contents_are_where_the_desktop_looks(self):
        listing = run("dpkg-deb", "--contents", str(self.deb)).stdout
        for path in INSTALLED:
            self.assertIn("." + path, listing)
        self.assertNotIn("./usr/share/lumitone/", listing, "the resources hold native code: not under share/")
        with tempfile.TemporaryDirectory() as unpacked:
            self.assertEqual(run("dpkg-deb", "-x", str(self.deb), unpacked).returncode, 0)
            root = Path(unpacked)
            desktop = root / "usr/share/applications/org.lumitone.Lumitone.desktop"
            checked = run("desktop-file-validate", str(desktop))
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            self.assertIn("MimeType=x-scheme-handler/lumitone;", desktop.read_text())
            metainfo = root / "usr/share/metainfo/org.lumitone.Lumitone.metainfo.xml"
            checked = run("appstreamcli", "validate", "--no-net", str(metainfo))
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)


@unittest.skipUnless(os.geteuid() == 0, "installing the package needs root (CI runs as root)")
class Installed(unittest.TestCase):
    """apt-get install of the built package, a start and a link, then purge."""

    def test_install_start_open_a_link_and_purge(self):
        deb = DEB
        already = run("dpkg-query", "-W", "-f=${Status}", "lumitone").stdout
        self.assertNotIn("installed", already.replace("not-installed", ""), "lumitone is installed already: not touching it")

        # Purged however the checks below end; registered before the install starts.
        self.addCleanup(self.purged_leaves_nothing)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        installed = run("apt-get", "install", "-y", "-q", "--no-install-recommends", f"./{deb.name}",
                        cwd=deb.parent, env=env, timeout=900)
        self.assertEqual(installed.returncode, 0, installed.stdout[-3000:] + installed.stderr[-3000:])
        for path in INSTALLED:
            self.assertTrue(Path(path).exists(), path)
        # The desktop's own lookup: the scheme's handler is the installed entry.
        query = run("xdg-mime", "query", "default", "x-scheme-handler/lumitone")
        self.assertEqual(query.stdout.strip(), "org.lumitone.Lumitone.desktop", query.stderr)

        app = App(binary="/usr/bin/lumitone")
        self.addCleanup(app.close)
        wait_for(lambda: app.execute("return !!document.querySelector('main, [data-testid]')"), timeout=60,
                 message="the installed web UI")
        # xdg-open finds the handler and starts `lumitone LINK`, which hands the link
        # to the running player: its page opens the listening overlay.
        env = {k: v for k, v in app.env.items() if k not in ("XDG_CURRENT_DESKTOP", "DESKTOP_SESSION")}
        opened = run("xdg-open", "lumitone://listen", env=env, timeout=60)
        self.assertEqual(opened.returncode, 0, opened.stdout + opened.stderr)
        wait_for(lambda: app.execute("return !!document.querySelector('[data-testid=\"listen-overlay\"]')"),
                 timeout=30, message="the link to reach the installed player")

    def purged_leaves_nothing(self):
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        purged = run("apt-get", "purge", "-y", "-q", "lumitone", env=env, timeout=600)
        self.assertEqual(purged.returncode, 0, purged.stdout[-2000:] + purged.stderr[-2000:])
        left = [path for path in INSTALLED if os.path.lexists(path)]
        self.assertEqual(left, [], "left behind after purge")
        status = run("dpkg-query", "-W", "-f=${Status}", "lumitone").stdout
        self.assertNotIn("install ok", status)
        cache = Path("/usr/share/applications/mimeinfo.cache")
        if cache.exists():
            self.assertNotIn("org.lumitone.Lumitone.desktop", cache.read_text())


if __name__ == "__main__":
    unittest.main()

"""The layer check itself: it must flag what runs upward or sideways and pass the rest."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"


def run(tree):
    """Writes {path: text} under a fresh src/ and runs the check on it."""
    with tempfile.TemporaryDirectory() as top:
        src = pathlib.Path(top) / "src"
        for name, text in tree.items():
            path = src / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), str(src)], capture_output=True, text=True)
        return done.returncode, done.stdout


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (what, file, its text, expected exit code, text the report must hold)
            ("own folder", "playback/a.cpp", '#include "playback/b.h"\n', 0, "in order"),
            ("lower layers", "app/a.cpp", '#include "core/x.h"\n#include "desktop/y.h"\n', 0, "in order"),
            ("system and library headers", "core/a.cpp", '#include <gtk/gtk.h>\n#include "gst/gst.h"\n', 0, "in order"),
            ("upward", "remote/a.h", '\n#include "playback/player.h"\n', 1, "src/remote/a.h:2: playback/player.h"),
            ("core upward to the shell", "core/a.cpp", '#  include "app/bridge.h"\n', 1, "higher layer 'app'"),
            ("sideways on one layer", "loudness/a.cpp", '#include "remote/http.h"\n', 1, "on its own layer"),
            ("relative escape", "core/a.cpp", '#include "../app/bridge.h"\n', 1, "relative include"),
            ("a folder with no layer", "newthing/a.cpp", "", 1, "has no layer"),
        ]
        for what, name, text, code, report in cases:
            with self.subTest(what):
                rc, out = run({name: text})
                self.assertEqual(rc, code, out)
                self.assertIn(report, out)

    def test_the_real_tree_is_in_order(self):
        done = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()

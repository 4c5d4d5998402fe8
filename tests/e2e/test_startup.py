"""Starting the player where it cannot show a window."""

import os
import subprocess
import tempfile
import unittest

from harness import BINARY


class WithoutDisplay(unittest.TestCase):
    def test_start_without_a_display_fails_with_one_line(self):
        with tempfile.TemporaryDirectory(prefix="lumitone-e2e-") as root:
            env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
            env.update({"XDG_DATA_HOME": root, "XDG_CONFIG_HOME": root, "XDG_CACHE_HOME": root,
                        "DBUS_SESSION_BUS_ADDRESS": f"unix:path={root}/no-bus"})
            for args in ([], ["lumitone://listen"], ["--automation"]):
                with self.subTest(args=args):
                    result = subprocess.run([str(BINARY), *args], env=env, capture_output=True, text=True, timeout=60)
                    self.assertGreater(result.returncode, 0, "a failure exit, not a signal")
                    self.assertEqual(result.stdout, "")
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                    self.assertTrue(result.stderr.strip())


if __name__ == "__main__":
    unittest.main()

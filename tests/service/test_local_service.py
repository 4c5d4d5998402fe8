"""scripts/local-service: the service the run command starts for this computer."""
import json
import os
import pathlib
import socket
import subprocess
import unittest

from service_process import BINARY, TempFolder

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "local-service"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LocalServiceTest(unittest.TestCase):
    def test_started_once_with_a_kept_certificate_and_the_resources_pointed_at_it(self):
        folder = TempFolder()
        self.addCleanup(folder.cleanup)
        build = folder.path / "build"
        (build / "resources").mkdir(parents=True)
        (build / "lumitone-service").symlink_to(BINARY)
        (build / "resources" / "config.json").write_text(json.dumps({"url": "https://api.example", "salt": "s:"}))
        port = free_port()
        env = dict(os.environ, XDG_DATA_HOME=str(folder.path / "data"), LUMI_SERVICE_PORT=str(port))
        run = lambda *extra: subprocess.run([str(SCRIPT), str(build), *extra], env=env, check=True, timeout=60)
        self.addCleanup(lambda: run("stop"))

        run()
        data = folder.path / "data" / "Lumi" / "service"
        pid = (data / "pid").read_text().strip()
        config = json.loads((build / "resources" / "config.json").read_text())
        self.assertEqual(config, {"url": "https://127.0.0.1:%d" % port, "salt": "s:"})
        pem = (build / "resources" / "server.pem").read_bytes()
        self.assertEqual(pem, (data / "server.pem").read_bytes())
        self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)

        # The resources' certificate is the one the service presents.
        served = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "127.0.0.1"],
                                input=b"", capture_output=True, timeout=30).stdout
        self.assertIn(b"".join(pem.split(b"\n")[1:3]), b"".join(served.split(b"\n")))

        # Again: the same process and certificate.
        run()
        self.assertEqual((data / "pid").read_text().strip(), pid)
        self.assertEqual((build / "resources" / "server.pem").read_bytes(), pem)
        self.assertTrue((data / "service.sqlite").exists())


if __name__ == "__main__":
    unittest.main()

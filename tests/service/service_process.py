"""The real lumitone-service as a child process, and a small HTTPS client for it.

The back-end comes from the environment: PostgreSQL when LUMI_TEST_POSTGRES names a
running server (scripts/with-postgres), each test module in a database of its own;
SQLite in a temporary folder otherwise.
"""
import http.client
import json
import os
import pathlib
import secrets
import signal
import ssl
import subprocess
import tempfile
import threading

BUILD = pathlib.Path(os.environ.get("LUMITONE_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
BINARY = BUILD / "lumitone-service"
POSTGRES = os.environ.get("LUMI_TEST_POSTGRES", "")


def backend():
    return "postgresql" if POSTGRES else "sqlite"


def psql(sql, database="postgres"):
    """Runs one statement on the test server (for databases of their own)."""
    url = POSTGRES.rsplit("/", 1)[0] + "/" + database
    subprocess.run(["psql", "-q", "-v", "ON_ERROR_STOP=1", url, "-c", sql], check=True,
                   stdout=subprocess.DEVNULL)


def new_database_url(folder):
    """A fresh database: a PostgreSQL database made for it, or an SQLite file in `folder`."""
    if POSTGRES:
        name = "t_" + secrets.token_hex(6)
        psql("CREATE DATABASE " + name)
        return POSTGRES.rsplit("/", 1)[0] + "/" + name
    return "sqlite:" + str(pathlib.Path(folder) / "service.sqlite")


def make_cert(folder, host="127.0.0.1"):
    subprocess.run([str(BINARY), "--make-cert", str(folder), "--host", host], check=True, timeout=60)
    return pathlib.Path(folder) / "server.pem", pathlib.Path(folder) / "server.key"


class Service:
    """One service process; `stop()` sends SIGTERM and returns the exit code."""

    def __init__(self, db, cert_folder, extra=()):
        self.cert = pathlib.Path(cert_folder) / "server.pem"
        key = pathlib.Path(cert_folder) / "server.key"
        self.process = subprocess.Popen(
            [str(BINARY), "--listen", "127.0.0.1:0", "--db", db, "--cert", str(self.cert), "--key", str(key),
             "--workers", "4", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("PORT "):
            self.process.kill()
            raise RuntimeError("service did not start: %r %s" % (line, self.process.stderr.read()))
        self.port = int(line.split()[1])
        self.log = []
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        self.tls = ssl.create_default_context(cafile=str(self.cert))

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            code = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        self._reader.join(timeout=5)
        return code

    def request(self, method, path, body=None, token=None, raw=None, headers=None):
        """(status, parsed JSON reply or None); `raw` sends bytes as they are."""
        connection = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=30)
        try:
            sent = dict(headers or {})
            if token is not None:
                sent["Authorization"] = "Bearer " + token
            data = raw if raw is not None else (None if body is None else json.dumps(body).encode())
            if data is not None:
                sent["Content-Type"] = "application/json"
            connection.request(method, path, body=data, headers=sent)
            response = connection.getresponse()
            text = response.read()
            try:
                return response.status, json.loads(text)
            except ValueError:
                return response.status, None
        finally:
            connection.close()

    def register(self, login=None, key=None, name="", device="test"):
        login = login or "user-" + secrets.token_hex(4)
        key = key or secrets.token_hex(32)
        status, reply = self.request("POST", "/api/auth/register",
                                     {"login": login, "key": key, "name": name, "device": device})
        assert status == 200, (status, reply)
        return login, key, reply["token"]


class TempFolder:
    def __init__(self):
        self._temp = tempfile.TemporaryDirectory(prefix="lumi-service-")
        self.path = pathlib.Path(self._temp.name)

    def cleanup(self):
        self._temp.cleanup()

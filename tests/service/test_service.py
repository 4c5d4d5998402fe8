"""The real lumitone-service process over HTTPS, on the back-end service_process picks."""
import concurrent.futures
import http.client
import json
import secrets
import socket
import sqlite3
import ssl
import subprocess
import time
import unittest

from service_process import POSTGRES, Service, TempFolder, make_cert, new_database_url, psql


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = TempFolder()
        make_cert(cls.folder.path)
        cls.db = new_database_url(cls.folder.path)
        cls.service = Service(cls.db, cls.folder.path)

    @classmethod
    def tearDownClass(cls):
        code = cls.service.stop()
        cls.folder.cleanup()
        assert code == 0, "service ended with %s" % code

    def call(self, *args, **kwargs):
        return self.service.request(*args, **kwargs)


class AccountTest(ServiceTest):
    def test_register_login_me_logout(self):
        login, key, first = self.service.register(name="Иван", device="laptop")
        status, reply = self.call("GET", "/api/auth/me", token=first)
        self.assertEqual((status, reply), (200, {"user": {"name": "Иван", "login": login}}))

        status, reply = self.call("POST", "/api/auth/login", {"login": login, "key": key, "device": "desk"})
        self.assertEqual(status, 200)
        second = reply["token"]
        self.assertEqual(len(second), 64)
        self.assertNotEqual(first, second)
        self.assertEqual(reply["user"], {"name": "Иван", "login": login})

        self.assertEqual(self.call("POST", "/api/auth/logout", {}, token=first)[0], 200)
        self.assertEqual(self.call("GET", "/api/auth/me", token=first)[0], 401)
        self.assertEqual(self.call("GET", "/api/auth/me", token=second)[0], 200)

    def test_taken_login_and_wrong_key(self):
        login, key, _ = self.service.register()
        status, reply = self.call("POST", "/api/auth/register", {"login": login, "key": secrets.token_hex(32)})
        self.assertEqual(status, 409)
        self.assertIn("error", reply)
        # The first account still signs in with its own key only.
        self.assertEqual(self.call("POST", "/api/auth/login", {"login": login, "key": secrets.token_hex(32)})[0], 401)
        self.assertEqual(self.call("POST", "/api/auth/login", {"login": "nobody-" + login, "key": key})[0], 401)
        self.assertEqual(self.call("POST", "/api/auth/login", {"login": login, "key": key})[0], 200)

    def test_repeated_failures_are_slowed_then_even_the_right_key_waits(self):
        login, key, _ = self.service.register()
        for _ in range(5):
            self.assertEqual(self.call("POST", "/api/auth/login", {"login": login, "key": "0" * 64})[0], 401)
        status, reply = self.call("POST", "/api/auth/login", {"login": login, "key": key})
        self.assertEqual(status, 429)
        self.assertIn("error", reply)
        # Another account is not held up by this one's failures.
        other, other_key, _ = self.service.register()
        self.assertEqual(self.call("POST", "/api/auth/login", {"login": other, "key": other_key})[0], 200)

    def test_tokens_are_checked(self):
        for header in (None, "", "0" * 64, "Bearer", "Basic abc"):
            with self.subTest(header=header):
                headers = {} if header is None else {"Authorization": header}
                status, reply = self.call("GET", "/api/library", headers=headers)
                self.assertEqual(status, 401)
                self.assertIn("error", reply)

    def test_keys_and_tokens_are_not_kept_or_logged_as_sent(self):
        login, key, token = self.service.register()
        self.call("GET", "/api/auth/me", token=token)
        self.call("POST", "/api/auth/login", {"login": login, "key": key})
        log = "".join(self.service.log)
        self.assertNotIn(key, log)
        self.assertNotIn(token, log)
        if POSTGRES:
            dump = subprocess.run(["pg_dump", "--data-only", self.db], capture_output=True, text=True, check=True).stdout
        else:
            # The database file and its write-ahead log, as bytes.
            dump = b"".join(p.read_bytes() for p in self.folder.path.glob("service.sqlite*")).decode("latin-1")
        self.assertIn(login, dump)
        self.assertNotIn(key, dump)
        self.assertNotIn(token, dump)
        self.assertIn("$argon2id$", dump)


class BadInputTest(ServiceTest):
    def test_bad_bodies_are_400_with_a_json_error(self):
        _, _, token = self.service.register()
        cases = [
            ("POST", "/api/auth/register", b"{not json"),
            ("POST", "/api/auth/register", b"[1, 2]"),
            ("POST", "/api/auth/register", json.dumps({"login": "x", "key": "short"}).encode()),
            ("POST", "/api/auth/register", json.dumps({"login": "x", "key": "A" * 64}).encode()),
            ("POST", "/api/auth/register", json.dumps({"login": "", "key": "a" * 64}).encode()),
            ("POST", "/api/auth/register", json.dumps({"login": 5, "key": "a" * 64}).encode()),
            ("POST", "/api/auth/login", b"\xff\xfe"),
            ("POST", "/api/auth/login", b""),
            ("PUT", "/api/library", json.dumps({"library": {}}).encode()),
            ("PUT", "/api/library", json.dumps({"version": -1, "library": {}}).encode()),
            ("PUT", "/api/library", json.dumps({"version": 0, "library": []}).encode()),
            ("PUT", "/api/library", json.dumps({"version": "0", "library": {}}).encode()),
            ("POST", "/api/share", json.dumps({"kind": "song", "tracks": [{}]}).encode()),
            ("POST", "/api/share", json.dumps({"kind": "track", "tracks": []}).encode()),
            ("POST", "/api/share", json.dumps({"kind": "track", "tracks": [1]}).encode()),
            ("POST", "/api/connections/revoke", json.dumps({"id": "1; DROP TABLE tokens"}).encode()),
            ("POST", "/api/lyrics", json.dumps({"title": "", "plain": "x"}).encode()),
        ]
        for method, path, raw in cases:
            with self.subTest(path=path, body=raw[:60]):
                status, reply = self.call(method, path, raw=raw, token=token)
                self.assertEqual(status, 400)
                self.assertIsInstance(reply.get("error"), str)
        # Still serving, nothing changed.
        self.assertEqual(self.call("GET", "/api/library", token=token), (200, {"version": 0, "library": None}))

    def test_oversized_bodies_and_unknown_paths(self):
        _, _, token = self.service.register()
        status, reply = self.call("POST", "/api/auth/login", raw=b'{"login":"' + b"x" * (300 << 10) + b'"}')
        self.assertEqual(status, 413)
        self.assertIn("error", reply)
        # A body over every limit is refused from its headers, before it is read.
        context = ssl.create_default_context(cafile=str(self.service.cert))
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall(b"PUT /api/library HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token.encode() +
                            b"\r\nContent-Length: %d\r\n\r\n" % (64 << 20))
                answer = tls.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)
        self.assertEqual(self.call("GET", "/api/nothing", token=token)[0], 404)
        self.assertEqual(self.call("DELETE", "/api/library", token=token)[0], 405)
        self.assertEqual(self.call("GET", "/api/auth/login")[0], 405)

    def test_malformed_http_does_not_stop_the_service(self):
        context = ssl.create_default_context(cafile=str(self.service.cert))
        for junk in (b"NOT HTTP AT ALL\r\n\r\n", b"GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", b"\x00" * 100):
            with socket.create_connection(("127.0.0.1", self.service.port), timeout=10) as raw:
                with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                    tls.sendall(junk)
                    try:
                        tls.recv(4096)
                    except (ssl.SSLError, OSError):
                        pass
        # A client that is not TLS at all.
        with socket.create_connection(("127.0.0.1", self.service.port), timeout=10) as raw:
            raw.sendall(b"GET / HTTP/1.1\r\n\r\n")
            try:
                raw.recv(100)
            except OSError:
                pass
        self.assertEqual(self.call("GET", "/api/auth/me")[0], 401)


class LibraryTest(ServiceTest):
    def test_versions_and_conflict_with_the_current_copy(self):
        _, key, laptop = self.service.register()
        self.assertEqual(self.call("GET", "/api/library", token=laptop), (200, {"version": 0, "library": None}))
        first = {"playlists": [{"id": "p1", "name": "Дорога"}], "liked": []}
        self.assertEqual(self.call("PUT", "/api/library", {"version": 0, "library": first}, token=laptop),
                         (200, {"version": 1}))
        self.assertEqual(self.call("GET", "/api/library", token=laptop), (200, {"version": 1, "library": first}))

        # A second device writes on version 1; the first one, still on 1, loses the race.
        login = self.call("GET", "/api/auth/me", token=laptop)[1]["user"]["login"]
        desk = self.call("POST", "/api/auth/login", {"login": login, "key": key, "device": "desk"})[1]["token"]
        second = {"playlists": [], "liked": [{"id": "t1"}]}
        self.assertEqual(self.call("PUT", "/api/library", {"version": 1, "library": second}, token=desk)[0], 200)
        status, reply = self.call("PUT", "/api/library", {"version": 1, "library": first}, token=laptop)
        self.assertEqual(status, 409)
        self.assertEqual((reply["version"], reply["library"]), (2, second))
        # Based on the copy it was given, the write goes through.
        self.assertEqual(self.call("PUT", "/api/library", {"version": 2, "library": first}, token=laptop),
                         (200, {"version": 3}))

    def test_one_account_never_sees_or_changes_another(self):
        _, _, alice = self.service.register()
        _, _, bob = self.service.register()
        mine = {"liked": [{"id": "secret"}]}
        self.assertEqual(self.call("PUT", "/api/library", {"version": 0, "library": mine}, token=alice)[0], 200)
        self.assertEqual(self.call("GET", "/api/library", token=bob), (200, {"version": 0, "library": None}))
        self.assertEqual(self.call("PUT", "/api/library", {"version": 0, "library": {"x": 1}}, token=bob)[0], 200)
        self.assertEqual(self.call("GET", "/api/library", token=alice)[1], {"version": 1, "library": mine})
        # Bob's devices list has his token only, and he cannot sign Alice's device out.
        alice_devices = self.call("GET", "/api/connections", token=alice)[1]["devices"]
        self.assertEqual(self.call("POST", "/api/connections/revoke", {"id": alice_devices[0]["id"]}, token=bob)[0], 404)
        self.assertEqual(self.call("GET", "/api/auth/me", token=alice)[0], 200)

    def test_concurrent_writers_on_one_version_exactly_one_wins(self):
        import concurrent.futures
        _, _, token = self.service.register()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(
                lambda n: self.call("PUT", "/api/library", {"version": 0, "library": {"n": n}}, token=token)[0],
                range(8)))
        self.assertEqual(sorted(results), [200] + [409] * 7)
        self.assertEqual(self.call("GET", "/api/library", token=token)[1]["version"], 1)


class ConcurrencyTest(ServiceTest):
    """Requests on many kept connections at once, which the service answers on
    several threads, each with a database connection of its own."""

    def kept(self, count):
        connections = [http.client.HTTPSConnection("127.0.0.1", self.service.port, context=self.service.tls, timeout=30)
                       for _ in range(count)]
        for connection in connections:
            self.addCleanup(connection.close)
        return connections

    @staticmethod
    def ask(connection, method, path, token, body=None):
        headers = {"Authorization": "Bearer " + token}
        data = None if body is None else json.dumps(body).encode()
        if data is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=data, headers=headers)
        response = connection.getresponse()
        return response.status, json.loads(response.read())

    def test_a_signed_out_token_is_refused_at_once_on_every_connection(self):
        def logout(token, other):
            return self.call("POST", "/api/auth/logout", {}, token=token)

        def revoke(token, other):
            devices = self.call("GET", "/api/connections", token=other)[1]["devices"]
            gone = next(d["id"] for d in devices if not d["current"])
            return self.call("POST", "/api/connections/revoke", {"id": gone}, token=other)

        for name, sign_out in (("logout", logout), ("revoked by another device", revoke)):
            with self.subTest(name):
                login, key, token = self.service.register(device="old")
                other = self.call("POST", "/api/auth/login", {"login": login, "key": key, "device": "new"})[1]["token"]
                connections = self.kept(12)
                # Every connection has just accepted the token...
                for connection in connections:
                    self.assertEqual(self.ask(connection, "GET", "/api/auth/me", token)[0], 200)
                self.assertEqual(sign_out(token, other)[0], 200)
                # ...and refuses it with the very next request.
                for connection in connections:
                    self.assertEqual(self.ask(connection, "GET", "/api/library", token)[0], 401)
                    self.assertEqual(self.ask(connection, "GET", "/api/auth/me", other)[0], 200)

    def test_read_modify_write_from_many_connections_loses_no_write(self):
        _, _, token = self.service.register()
        writers, items = 8, 5

        def write(n, connection):
            status, copy = self.ask(connection, "GET", "/api/library", token)
            for item in range(items):
                while True:
                    library = copy["library"] or {"liked": []}
                    library["liked"].append({"id": "%d-%d" % (n, item)})
                    status, reply = self.ask(connection, "PUT", "/api/library", token,
                                             {"version": copy["version"], "library": library})
                    if status == 200:
                        copy = {"version": reply["version"], "library": library}
                        break
                    self.assertEqual(status, 409)
                    copy = reply

        with concurrent.futures.ThreadPoolExecutor(writers) as pool:
            list(pool.map(write, range(writers), self.kept(writers)))
        status, final = self.call("GET", "/api/library", token=token)
        # Each accepted write moved the version by one and was based on the one before it.
        self.assertEqual(final["version"], writers * items)
        self.assertEqual(sorted(liked["id"] for liked in final["library"]["liked"]),
                         sorted("%d-%d" % (n, item) for n in range(writers) for item in range(items)))

    def test_a_read_with_last_seen_due_moves_it(self):
        _, _, token = self.service.register(device="old-laptop")
        an_hour_ago = int(time.time()) - 3600
        statement = "UPDATE tokens SET last_seen = %d" % an_hour_ago
        if POSTGRES:
            psql(statement, database=self.db.rsplit("/", 1)[1])
        else:
            with sqlite3.connect(self.db[len("sqlite:"):]) as db:
                db.execute(statement)
        # The token check that finds the time due writes it, and is answered as usual.
        self.assertEqual(self.call("GET", "/api/library", token=token), (200, {"version": 0, "library": None}))
        devices = self.call("GET", "/api/connections", token=token)[1]["devices"]
        self.assertGreaterEqual(devices[0]["lastSeen"], int(time.time()) - 60)


class DevicesSharingLyricsTest(ServiceTest):
    def test_devices_listed_and_another_signed_out(self):
        login, key, laptop = self.service.register(device="ivan-laptop")
        desk = self.call("POST", "/api/auth/login", {"login": login, "key": key, "device": "ivan-desk"})[1]["token"]
        status, reply = self.call("GET", "/api/connections", token=laptop)
        self.assertEqual(status, 200)
        devices = reply["devices"]
        self.assertEqual([(d["name"], d["current"]) for d in devices], [("ivan-laptop", True), ("ivan-desk", False)])
        self.assertTrue(all(isinstance(d["lastSeen"], int) and d["lastSeen"] > 0 for d in devices))
        self.assertEqual(self.call("POST", "/api/connections/revoke", {"id": devices[1]["id"]}, token=laptop), (200, {}))
        self.assertEqual(self.call("GET", "/api/library", token=desk)[0], 401)
        self.assertEqual([d["name"] for d in self.call("GET", "/api/connections", token=laptop)[1]["devices"]],
                         ["ivan-laptop"])
        self.assertEqual(self.call("POST", "/api/connections/revoke", {"id": devices[1]["id"]}, token=laptop)[0], 404)

    def test_share_is_read_by_any_signed_in_account(self):
        _, _, alice = self.service.register()
        _, _, bob = self.service.register()
        item = {"kind": "playlist", "title": "В дорогу",
                "tracks": [{"id": "file:1", "title": "Кукушка", "artists": [{"name": "Кино"}], "durationMs": 400000}]}
        status, reply = self.call("POST", "/api/share", item, token=alice)
        self.assertEqual(status, 200)
        share = reply["id"]
        self.assertEqual(reply["link"], "lumitone://share/" + share)
        self.assertEqual(self.call("GET", "/api/share/" + share, token=bob), (200, {"id": share, "share": item}))
        self.assertEqual(self.call("GET", "/api/share/" + share)[0], 401)
        for missing in ("A" * 22, "..%2F..%2Fetc", "' OR 1=1 --"):
            self.assertEqual(self.call("GET", "/api/share/" + missing.replace(" ", "%20"), token=bob)[0], 404)

    def test_lyrics_contributed_by_one_device_are_found_by_another(self):
        login, key, laptop = self.service.register()
        desk = self.call("POST", "/api/auth/login", {"login": login, "key": key})[1]["token"]
        _, _, stranger = self.service.register()
        lyrics = {"artist": "Кино", "title": "Кукушка", "plain": "Песен, ещё ненаписанных…",
                  "synced": "[00:12.50]Песен, ещё ненаписанных…"}
        self.assertEqual(self.call("POST", "/api/lyrics", lyrics, token=laptop), (200, {}))
        path = "/api/lyrics?id=x&duration=400&title=%D0%9A%D1%83%D0%BA%D1%83%D1%88%D0%BA%D0%B0&artist=%D0%9A%D0%B8%D0%BD%D0%BE&own=1"
        status, reply = self.call("GET", path, token=desk)
        self.assertEqual(status, 200)
        self.assertEqual((reply["plain"], reply["synced"]), (lyrics["plain"], lyrics["synced"]))
        self.assertEqual(reply["lines"], [{"time": 12.5, "text": "Песен, ещё ненаписанных…"}])
        self.assertEqual(self.call("GET", path, token=stranger)[1]["plain"], "")


class LifeCycleTest(unittest.TestCase):
    def test_restart_keeps_what_was_acknowledged_and_migrates_once(self):
        folder = TempFolder()
        self.addCleanup(folder.cleanup)
        make_cert(folder.path)
        db = new_database_url(folder.path)
        first = Service(db, folder.path)
        login, key, token = first.register()
        self.assertEqual(first.request("PUT", "/api/library", {"version": 0, "library": {"a": 1}}, token=token)[0], 200)
        self.assertEqual(first.stop(), 0)
        self.assertIn("stopped", "".join(first.log))

        second = Service(db, folder.path)
        self.addCleanup(second.stop)
        self.assertEqual(second.request("GET", "/api/library", token=token), (200, {"version": 1, "library": {"a": 1}}))
        self.assertEqual(second.request("POST", "/api/auth/login", {"login": login, "key": key})[0], 200)

    def test_make_cert_names_the_host(self):
        folder = TempFolder()
        self.addCleanup(folder.cleanup)
        for host, expected in (("127.0.0.1", "IP Address:127.0.0.1"), ("lumi.example", "DNS:lumi.example")):
            cert, key = make_cert(folder.path / host, host)
            text = subprocess.run(["openssl", "x509", "-in", str(cert), "-noout", "-text"], capture_output=True,
                                  text=True, check=True).stdout
            self.assertIn(expected, text)
            self.assertEqual(key.stat().st_mode & 0o777, 0o600)
        bad = subprocess.run([str(__import__("service_process").BINARY), "--make-cert", str(folder.path), "--host", ""],
                             capture_output=True)
        self.assertNotEqual(bad.returncode, 0)

    def test_bad_command_lines_fail_with_a_message(self):
        binary = str(__import__("service_process").BINARY)
        for args in ([], ["--listen", "127.0.0.1:0"], ["--listen", "x", "--db", "sqlite:/tmp/x", "--cert", "a", "--key", "b"],
                     ["--listen", "127.0.0.1:0", "--db", "mysql://x", "--cert", "/nonexistent", "--key", "/nonexistent"]):
            with self.subTest(args=args):
                result = subprocess.run([binary, *args], capture_output=True, text=True, timeout=30)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stdout, "")
                self.assertIn("lumitone-service:", result.stderr)


if __name__ == "__main__":
    unittest.main()

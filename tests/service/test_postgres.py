"""Several lumitone-service processes on one PostgreSQL database, and that database
going away for a moment. Needs scripts/with-postgres around it."""
import concurrent.futures
import os
import subprocess
import unittest

from service_process import POSTGRES, Service, TempFolder, make_cert, new_database_url


@unittest.skipUnless(POSTGRES, "needs scripts/with-postgres")
class TwoProcessesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = TempFolder()
        make_cert(cls.folder.path)
        db = new_database_url(cls.folder.path)
        # Both start at once: the schema is made exactly once.
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            cls.one, cls.two = pool.map(lambda _: Service(db, cls.folder.path), range(2))

    @classmethod
    def tearDownClass(cls):
        codes = (cls.one.stop(), cls.two.stop())
        cls.folder.cleanup()
        assert codes == (0, 0), codes

    def test_sign_in_on_one_and_sync_through_the_other(self):
        login, key, _ = self.one.register()
        token = self.one.request("POST", "/api/auth/login", {"login": login, "key": key, "device": "laptop"})[1]["token"]
        self.assertEqual(self.two.request("GET", "/api/auth/me", token=token)[0], 200)
        library = {"playlists": [{"id": "p", "name": "Общий"}]}
        self.assertEqual(self.two.request("PUT", "/api/library", {"version": 0, "library": library}, token=token),
                         (200, {"version": 1}))
        self.assertEqual(self.one.request("GET", "/api/library", token=token), (200, {"version": 1, "library": library}))
        # Signed out through one, the token is refused by the other.
        self.assertEqual(self.one.request("POST", "/api/auth/logout", {}, token=token)[0], 200)
        self.assertEqual(self.two.request("GET", "/api/library", token=token)[0], 401)

    def test_writers_on_both_processes_exactly_one_wins(self):
        _, _, token = self.one.register()
        services = [self.one, self.two] * 4
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            results = list(pool.map(
                lambda n: services[n].request("PUT", "/api/library", {"version": 0, "library": {"n": n}}, token=token)[0],
                range(8)))
        self.assertEqual(sorted(results), [200] + [409] * 7)

    def test_failed_sign_ins_count_across_processes(self):
        login, key, _ = self.one.register()
        for n in range(5):
            service = (self.one, self.two)[n % 2]
            self.assertEqual(service.request("POST", "/api/auth/login", {"login": login, "key": "1" * 64})[0], 401)
        self.assertEqual(self.one.request("POST", "/api/auth/login", {"login": login, "key": key})[0], 429)
        self.assertEqual(self.two.request("POST", "/api/auth/login", {"login": login, "key": key})[0], 429)


@unittest.skipUnless(POSTGRES, "needs scripts/with-postgres")
class UnavailableTest(unittest.TestCase):
    def test_503_while_the_database_is_down_then_recovers_with_nothing_lost(self):
        folder = TempFolder()
        self.addCleanup(folder.cleanup)
        make_cert(folder.path)
        service = Service(new_database_url(folder.path), folder.path)
        self.addCleanup(service.stop)
        _, _, token = service.register()
        library = {"liked": [{"id": "kept"}]}
        self.assertEqual(service.request("PUT", "/api/library", {"version": 0, "library": library}, token=token)[0], 200)

        control = os.environ["LUMI_TEST_PGCTL"]
        subprocess.run([control, "stop"], check=True, stdout=subprocess.DEVNULL)
        try:
            for method, path, body in (("GET", "/api/library", None),
                                       ("PUT", "/api/library", {"version": 1, "library": {}}),
                                       ("POST", "/api/auth/register", {"login": "later", "key": "a" * 64})):
                status, reply = service.request(method, path, body, token=token)
                self.assertEqual(status, 503, path)
                self.assertIn("error", reply)
        finally:
            subprocess.run([control, "start"], check=True, stdout=subprocess.DEVNULL)
        # The first request after the restart is served: a dropped connection is made anew.
        self.assertEqual(service.request("GET", "/api/library", token=token), (200, {"version": 1, "library": library}))
        self.assertEqual(service.request("PUT", "/api/library", {"version": 1, "library": {}}, token=token)[0], 200)


if __name__ == "__main__":
    unittest.main()

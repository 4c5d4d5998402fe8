"""Requests to the "lumi" scheme made by the page: the web folder, the offline folder, and escapes."""

import base64
import unittest

from harness import AppTestCase

FETCH = """
const done = arguments[1];
(async () => {
  const out = [];
  for (const url of arguments[0]) {
    try {
      const r = await fetch(url);
      const bytes = new Uint8Array(await r.arrayBuffer());
      let binary = ''; for (const b of bytes) binary += String.fromCharCode(b);
      out.push({status: r.status, type: r.headers.get('Content-Type'), length: r.headers.get('Content-Length'),
                cors: r.headers.get('Access-Control-Allow-Origin'), body: btoa(binary)});
    } catch (e) {
      out.push({failed: e.name});
    }
  }
  done(out);
})();
"""

BINARY = bytes(range(256))


class Scheme(AppTestCase):
    @classmethod
    def prepare(cls, app):
        web = app.web
        (web / "sub").mkdir()
        files = {
            web / "style.css": b"body { color: #123; } /* \xd0\xb6 */\n",
            web / "sub" / "space name.js": "console.log('ёж');\n".encode(),
            web / "data.bin": BINARY,
            web / "empty.svg": b"",
            web / "IMAGE.JPG": b"\xff\xd8\xff capital extension",
            web / "font.woff2": b"wOF2 font",
            web / "photo.jpeg": b"\xff\xd8\xff jpeg extension",
            web / "offline": b"a file named like the folder prefix",
            app.data / "Lumi" / "offline" / "cover.jpg": b"\xff\xd8\xff cover",
            app.data / "Lumi" / "library.json": b"library outside the offline folder",
            app.resources / "secret.txt": b"beside the web folder",
            app.resources / "web-extra" / "leak.css": b"in a sibling sharing the prefix",
        }
        for path, content in files.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(content)
        cls.files = files

    def fetch(self, urls):
        results = self.app.execute_async(FETCH, urls)
        for result in results:
            if "body" in result:
                result["body"] = base64.b64decode(result["body"])
        return results

    def test_files_are_served_whole_with_their_headers(self):
        web, offline = self.app.web, self.app.data / "Lumi" / "offline"
        cases = [
            ("lumi://app/index.html", web / "index.html", "text/html"),
            ("lumi://app/style.css", web / "style.css", "text/css"),
            ("lumi://app/sub/space%20name.js", web / "sub" / "space name.js", "text/javascript"),
            ("lumi://app/data.bin", web / "data.bin", "application/octet-stream"),
            ("lumi://app/empty.svg", web / "empty.svg", "image/svg+xml"),
            ("lumi://app/font.woff2", web / "font.woff2", "font/woff2"),
            ("lumi://app/IMAGE.JPG", web / "IMAGE.JPG", "application/octet-stream"),
            ("lumi://app/photo.jpeg", web / "photo.jpeg", "application/octet-stream"),
            ("lumi://app/offline/cover.jpg", offline / "cover.jpg", "image/jpeg"),
            ("lumi://app/offline", web / "offline", "application/octet-stream"),
            ("lumi://app/sub/..%2Fstyle.css", web / "style.css", "text/css"),
            ("lumi://app/style.css?v=2#top", web / "style.css", "text/css"),
        ]
        results = self.fetch([url for url, _, _ in cases])
        for (url, path, content_type), result in zip(cases, results):
            with self.subTest(url=url):
                content = path.read_bytes()
                self.assertEqual(result, {"status": 200, "type": content_type, "length": str(len(content)),
                                          "cors": "*", "body": content})

    def test_any_host_serves_the_same_files(self):
        # Another host is another origin: the response is readable only because
        # it allows every origin.
        [result] = self.fetch(["lumi://elsewhere/style.css"])
        self.assertEqual((result.get("status"), result.get("body")), (200, (self.app.web / "style.css").read_bytes()))

    def test_missing_files_and_escapes_fail(self):
        urls = [
            "lumi://app/",
            "lumi://app",
            "lumi://app/missing.js",
            "lumi://app/sub",
            "lumi://app/sub/",
            "lumi://app/..%2Fsecret.txt",
            "lumi://app/sub%2F..%2F..%2Fsecret.txt",
            "lumi://app/..%2Fweb-extra%2Fleak.css",
            "lumi://app/offline/..%2Flibrary.json",
            "lumi://app/offline/..%2F..%2FLumi%2Flibrary.json",
            "lumi://app/offline/",
            "lumi://app/%2Fetc%2Fpasswd",
            "lumi://app/..%2F..%2F..%2F..%2F..%2F..%2F..%2F..%2Fetc%2Fpasswd",
            "lumi://app/%2e%2e/secret.txt",
            "lumi://app/style.css%00.js",
        ]
        for url, result in zip(urls, self.fetch(urls)):
            with self.subTest(url=url):
                self.assertEqual(result, {"failed": "TypeError"})


if __name__ == "__main__":
    unittest.main()

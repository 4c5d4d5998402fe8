"""Messages posted by the page to the "lumi" handler of the real window, and their replies."""

import unittest

from harness import AppTestCase, wait_for


class Replies(AppTestCase):
    def test_replies_and_errors(self):
        cases = [
            ("unknown method", {"method": "no.such"}, {"error": "unknown method"}),
            ("name in another letter case", {"method": "Device.Name"}, {"error": "unknown method"}),
            ("array body", [{"method": "device.name"}], {"error": "bad message"}),
            ("text body", "device.name", {"error": "bad message"}),
            ("number body", 7, {"error": "bad message"}),
            ("null body", None, {"error": "bad message"}),
            ("numeric method", {"method": 5}, {"error": "bad message"}),
            ("method missing", {"args": {"dark": True}}, {"error": "bad message"}),
            ("empty object", {}, {"error": "bad message"}),
            ("theme replies null", {"method": "app.theme", "args": {"dark": False}}, {"value": None}),
            ("args that are not an object", {"method": "app.theme", "args": 3}, {"value": None}),
            ("other envelope keys ignored", {"method": "app.theme", "id": 9, "extra": [1]}, {"value": None}),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.app.call(body), expected)

    def test_device_name_is_text(self):
        reply = self.app.method("device.name")
        self.assertIsInstance(reply.get("value"), str, reply)
        self.assertTrue(reply["value"].strip())

    def test_oversized_bodies_get_one_reply_and_the_bridge_keeps_serving(self):
        # Built in the page: a nesting far deeper than any real argument, and a
        # body of several megabytes of non-ASCII text.
        bodies = {
            "nested 10000 deep": "let v = 0; for (let i = 0; i < 10000; i++) v = [v];"
                                 "return {method: 'device.name', args: {deep: v}};",
            "6 MB of text": "return {method: 'device.name', args: {pad: 'ж'.repeat(3 * 1024 * 1024)}};",
            "6 MB under an unknown method": "return {method: 'no.such', args: {pad: 'x'.repeat(6 << 20)}};",
        }
        expected_name = self.app.method("device.name")
        for name, build in bodies.items():
            with self.subTest(name):
                settled = self.app.execute_async(
                    "const done = arguments[0]; const body = (function () {" + build + "})();"
                    "let count = 0; window.webkit.messageHandlers.lumi.postMessage(body)"
                    ".then(() => ++count, () => ++count).then(() => done(count));")
                self.assertEqual(settled, 1)
                self.assertEqual(self.app.method("device.name"), expected_name)

class Store(AppTestCase):
    TEXTS = [
        "plain",
        "Кириллица и ёжик",
        "emoji \U0001F3B5\U0001F600 and a flag \U0001F1F7\U0001F1FA",
        'quotes " and \' and backslashes \\ \\\\ and \\u0041 literally',
        "line one\nline two\r\nthird\ttabbed\n",
        '{"tracks": [{"id": "ym:1", "title": "Песня \\"в кавычках\\""}]}',
        "\u2028 line and paragraph separators \u2029",
        "",
    ]

    def test_load_without_a_readable_file_is_null(self):
        broken = {"broken": "файл повреждён: это не текст в UTF-8"}
        cases = [("no file", None, None), ("not UTF-8", b"\xff\xfe\x00bad", broken), ("a folder in its place", "dir", None)]
        for name, content, expected in cases:
            with self.subTest(name):
                path = self.app.library_file
                if path.is_dir():
                    path.rmdir()
                path.unlink(missing_ok=True)
                if content == "dir":
                    path.mkdir()
                elif content is not None:
                    path.write_bytes(content)
                self.assertEqual(self.app.method("store.load"), {"value": expected})
        self.app.library_file.rmdir()

    def test_save_then_load_returns_exactly_the_text(self):
        for text in self.TEXTS:
            with self.subTest(text=text):
                self.assertEqual(self.app.method("store.save", data=text), {"value": None})
                self.assertEqual(self.app.method("store.load"), {"value": text})
                self.assertEqual(self.app.library_file.read_bytes(), text.encode("utf-8"))

    def test_save_without_text_stores_empty_text(self):
        for args in ({}, {"data": 42}):
            with self.subTest(args=args):
                self.app.method("store.save", data="something")
                self.assertEqual(self.app.call({"method": "store.save", "args": args}), {"value": None})
                self.assertEqual(self.app.method("store.load"), {"value": ""})


    def test_huge_text_saved_and_loaded_intact(self):
        same = self.app.execute_async(
            "const done = arguments[0]; const text = 'Ёж \\u{1F600} \"\\\\\\n'.repeat(400000);"
            "window.__call({method: 'store.save', args: {data: text}})"
            ".then(() => window.__call({method: 'store.load'}))"
            ".then(r => done([r.value === text, text.length]));")
        self.assertEqual(same, [True, 400000 * 9])


class Clipboard(AppTestCase):
    def clipboard(self):
        return self.app.clipboard()

    def test_shared_text_is_on_the_clipboard(self):
        for text in ["Lumitone", "Песня — исполнитель \U0001F3B6", "two\nlines \"quoted\" \\"]:
            with self.subTest(text=text):
                self.assertEqual(self.app.method("share.text", text=text), {"value": None})
                self.assertEqual(self.clipboard(), text)

    def test_later_share_replaces_earlier(self):
        self.app.method("share.text", text="first")
        self.app.method("share.text", text="второй")
        self.assertEqual(self.clipboard(), "второй")


class Theme(AppTestCase):
    def test_theme_drives_the_page_color_scheme(self):
        dark = "return matchMedia('(prefers-color-scheme: dark)').matches"
        cases = [
            ({"dark": False}, False),
            ({}, True),
            ({"dark": False}, False),
            ({"dark": "no"}, True),  # not a boolean: the default, dark
            ({"dark": False}, False),
            ({"dark": True}, True),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.app.call({"method": "app.theme", "args": args}), {"value": None})
                wait_for(lambda: self.app.execute(dark) == expected, message=f"dark == {expected}")


class Haptic(AppTestCase):
    def test_haptic_is_defined_before_page_scripts_and_callable(self):
        self.assertEqual(self.app.execute("return window.__hapticAtStart"), "function")
        outcome = self.app.execute(
            "try { window.__haptic(); window.__haptic(3); return 'ok'; } catch (e) { return String(e); }")
        self.assertEqual(outcome, "ok")
        # The page and the bridge are still there afterwards.
        self.assertIn("value", self.app.method("device.name"))


if __name__ == "__main__":
    unittest.main()

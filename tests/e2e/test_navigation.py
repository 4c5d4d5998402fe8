"""The web view stays on the player's own scheme: pages, frames and windows of other schemes never open."""

import unittest

from harness import AppTestCase, wait_for
from webdriver import WebDriverError

START = "lumi://app/index.html"
FOREIGN = [
    "https://example.invalid/",
    "file:///etc/passwd",
    "data:text/html,<script>parent.postMessage('foreign-loaded','*')</script>",
    "about:blank",
    "blob",  # made in the page: a blob: URL of a small HTML document
]

# Resolves `src` ("blob" becomes a fresh blob: URL made by the page).
RESOLVE = ("const resolve = src => src === 'blob' ? URL.createObjectURL(new Blob("
           "[\"<script>parent.postMessage('foreign-loaded','*')</script>\"], {type: 'text/html'})) : src;")


class Navigation(AppTestCase):
    def setUp(self):
        self.app.session.navigate(START)  # a fresh document: no frames left from other tests

    def attempt(self, script, target):
        """Runs `script` (which starts a navigation to `target`) and returns where the page is after.

        Two bridge round trips after the attempt: the policy request was sent to the
        player before them on the same channel, so it has been answered. The next
        WebDriver command waits for a navigation that was let through.
        """
        if self.app.session.url() != START:
            self.app.session.navigate(START)
        self.app.execute("window.__stay = 'still here'")
        try:
            self.app.execute_async(
                RESOLVE + "const done = arguments[1]; " + script +
                "setTimeout(() => window.__call({method: 'device.name'})"
                ".then(() => window.__call({method: 'device.name'})).then(() => done(null)), 0);", target)
        except WebDriverError:
            pass  # the page went away under the script; where it is now tells
        return self.app.session.url(), self.app.execute("return [location.href, window.__stay || null]")

    def test_page_navigation_to_another_scheme_is_refused(self):
        ways = {
            "location.href": "location.href = resolve(arguments[0]);",
            "location.replace": "location.replace(resolve(arguments[0]));",
            "link click": "const a = document.createElement('a'); a.href = resolve(arguments[0]);"
                          "document.body.appendChild(a); a.click();",
            "form submit": "const f = document.createElement('form'); f.method = 'get';"
                           "f.action = resolve(arguments[0]); document.body.appendChild(f); f.submit();",
        }
        for way, script in ways.items():
            for target in FOREIGN:
                with self.subTest(way=way, target=target[:30]):
                    self.assertEqual(self.attempt(script, target), (START, [START, "still here"]))

    def test_navigation_within_the_scheme_is_allowed(self):
        # The same procedure sees a navigation that is let through.
        url, _ = self.attempt("location.href = arguments[0];", "lumi://app/frame.html")
        wait_for(lambda: self.app.session.url() == "lumi://app/frame.html", message="the frame page")
        self.assertEqual(self.app.execute("return window.__stay || null"), None)

    def test_frames_of_other_schemes_never_load(self):
        # Each foreign frame is made next to one of our own scheme; once ours has
        # loaded and the bridge answered twice, the foreign one had its chance.
        state = self.app.execute_async(
            RESOLVE + """
            const done = arguments[1]; const foreign = [];
            window.__foreignMessages = [];
            addEventListener('message', e => { if (e.data === 'foreign-loaded') window.__foreignMessages.push(e.origin); });
            for (const src of arguments[0]) {
              const f = document.createElement('iframe'); f.src = resolve(src); document.body.appendChild(f); foreign.push(f);
            }
            const own = document.createElement('iframe');
            addEventListener('message', e => {
              if (e.data !== 'frame-loaded') return;
              window.__call({method: 'device.name'}).then(() => window.__call({method: 'device.name'})).then(() => {
                // A frame still on its first, empty document shares our origin and can be read;
                // a foreign document could not be, and a refused file frame has no window at all.
                done(foreign.map(f => {
                  if (!f.contentWindow) return 'no frame';
                  if (!f.contentDocument) return 'foreign document';
                  return f.contentDocument.URL + ' ' + f.contentDocument.body.innerHTML;
                }));
              });
            });
            own.src = 'lumi://app/frame.html'; document.body.appendChild(own);
            """, FOREIGN)
        for src, outcome in zip(FOREIGN, state):
            with self.subTest(src=src[:30]):
                self.assertIn(outcome, ("no frame", "about:blank "))
        self.assertEqual(self.app.execute("return window.__foreignMessages"), [])

        # Whatever frames exist hold our scheme's documents only.
        frames = self.app.execute("return window.frames.length")
        for index in range(frames):
            with self.subTest(frame=index):
                self.app.session.switch_to_frame(index)
                try:
                    where = self.app.execute("return [location.protocol, document.documentElement.innerText]")
                finally:
                    self.app.session.switch_to_frame(None)
                self.assertIn(where[0], ("lumi:", "about:"))
                self.assertNotIn("root:", where[1])

    @unittest.expectedFailure
    def test_message_from_a_frame_without_our_origin_is_refused(self):
        # A sandboxed frame of our own scheme has an opaque origin. The handler
        # only learns the view's address, not the posting frame's origin, so this
        # message is served today.
        self.app.execute_async("""
            const done = arguments[0];
            addEventListener('message', e => { if (e.data === 'frame-loaded') done(); }, {once: true});
            const f = document.createElement('iframe'); f.sandbox = 'allow-scripts';
            f.src = 'lumi://app/frame.html'; document.body.appendChild(f);""")
        self.app.session.switch_to_frame(0)
        try:
            origin = self.app.execute("return self.origin")
            reply = self.app.execute_async(
                "window.webkit.messageHandlers.lumi.postMessage({method: 'device.name'})"
                ".then(v => arguments[0]({value: v}), e => arguments[0]({error: e.message}))")
        finally:
            self.app.session.switch_to_frame(None)
        self.assertEqual(origin, "null")
        self.assertEqual(reply, {"error": "bad message"})

    def test_window_open_opens_nothing(self):
        handles = self.app.session.window_handles()
        opened = self.app.execute(
            RESOLVE + "return arguments[0].concat(['lumi://app/frame.html', ''])"
            ".map(u => window.open(resolve(u), '_blank') === null);", FOREIGN)
        self.assertEqual(opened, [True] * (len(FOREIGN) + 2))
        # Also a link that asks for a new window.
        self.app.execute("const a = document.createElement('a'); a.href = 'lumi://app/frame.html';"
                         "a.target = '_blank'; document.body.appendChild(a); a.click();")
        self.app.method("device.name")
        self.assertEqual(self.app.session.window_handles(), handles)
        self.assertEqual(self.app.session.url(), START)


if __name__ == "__main__":
    unittest.main()

"""A minimal W3C WebDriver client: just the commands the end-to-end tests use."""

import json
import urllib.error
import urllib.request


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{error}: {message} (HTTP {status})")
        self.status = status
        self.error = error
        self.message = message


class Driver:
    """Talks to one WebDriver server at http://127.0.0.1:<port>."""

    def __init__(self, port, timeout=60):
        self.base = f"http://127.0.0.1:{port}"
        self.timeout = timeout

    def request(self, method, path, body=None, timeout=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json; charset=utf-8")
        try:
            with urllib.request.urlopen(req, timeout=timeout or self.timeout) as response:
                payload = response.read()
                status = response.status
        except urllib.error.HTTPError as failure:
            payload = failure.read()
            status = failure.code
        try:
            decoded = json.loads(payload.decode("utf-8")) if payload else {}
        except ValueError:
            raise WebDriverError(status, "invalid response", payload[:200].decode("utf-8", "replace"))
        value = decoded.get("value") if isinstance(decoded, dict) else None
        if status >= 400:
            value = value if isinstance(value, dict) else {}
            raise WebDriverError(status, value.get("error", "unknown error"), value.get("message", ""))
        return value

    def status(self):
        return self.request("GET", "/status", timeout=5)

    def new_session(self, capabilities, timeout=None):
        value = self.request("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}}, timeout=timeout)
        return Session(self, value["sessionId"], value.get("capabilities", {}))


class Session:
    def __init__(self, driver, session_id, capabilities):
        self.driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def _call(self, method, path, body=None, timeout=None):
        return self.driver.request(method, f"/session/{self.id}{path}", body, timeout=timeout)

    def delete(self):
        self.driver.request("DELETE", f"/session/{self.id}", timeout=20)

    def set_timeouts(self, **timeouts):
        self._call("POST", "/timeouts", timeouts)

    def execute(self, script, *args):
        return self._call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        """Runs `script` with a callback as its last argument; returns what it passes to it."""
        return self._call("POST", "/execute/async", {"script": script, "args": list(args)})

    def url(self):
        return self._call("GET", "/url")

    def navigate(self, url):
        self._call("POST", "/url", {"url": url})

    def switch_to_frame(self, index):
        """Index into the current browsing context's frames, or None for the top one."""
        self._call("POST", "/frame", {"id": index})

    def switch_to_parent_frame(self):
        self._call("POST", "/frame/parent", {})

    def window_handles(self):
        return self._call("GET", "/window/handles")

    def window_handle(self):
        return self._call("GET", "/window")

    def screenshot(self):
        """The window's page as PNG bytes."""
        import base64
        return base64.b64decode(self._call("GET", "/screenshot"))

    def set_window_rect(self, width, height):
        return self._call("POST", "/window/rect", {"width": width, "height": height})

    def find(self, css):
        """The first element matching `css`, as a WebDriver element reference."""
        return self._call("POST", "/element", {"using": "css selector", "value": css})

    def find_all(self, css):
        return self._call("POST", "/elements", {"using": "css selector", "value": css})

    def active_element(self):
        return self._call("GET", "/element/active")

    def rect(self, element):
        """The element's {x, y, width, height} in page pixels."""
        return self._call("GET", f"/element/{_element_id(element)}/rect")

    def click(self, element):
        self._call("POST", f"/element/{_element_id(element)}/click", {})

    def send_keys(self, element, text):
        self._call("POST", f"/element/{_element_id(element)}/value", {"text": text})

    def actions(self, actions):
        """W3C actions (real pointer and key input through the window)."""
        self._call("POST", "/actions", {"actions": actions})

    def keys(self, *keys):
        """Presses and releases each key in turn (WebDriver key codes such as "\ue00d" for space)."""
        steps = []
        for key in keys:
            steps += [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]
        self.actions([{"type": "key", "id": "keyboard", "actions": steps}])

    def drag(self, source, target, dy=0, steps=10):
        """Presses the mouse on the centre of `source`, moves it in steps to the centre of
        `target` (shifted by `dy` pixels) and releases it: a real drag through the window."""
        a, b = self.rect(source), self.rect(target)
        x0, y0 = a["x"] + a["width"] / 2, a["y"] + a["height"] / 2
        x1, y1 = b["x"] + b["width"] / 2, b["y"] + b["height"] / 2 + dy
        moves = [{"type": "pointerMove", "duration": 40, "origin": "viewport",
                  "x": round(x0 + (x1 - x0) * i / steps), "y": round(y0 + (y1 - y0) * i / steps)}
                 for i in range(1, steps + 1)]
        self.actions([{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pointerMove", "duration": 0, "origin": "viewport", "x": round(x0), "y": round(y0)},
            {"type": "pointerDown", "button": 0},
            *moves,
            {"type": "pause", "duration": 150},
            {"type": "pointerUp", "button": 0}]}])
        self.release_actions()

    def release_actions(self):
        self._call("DELETE", "/actions")


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def _element_id(element):
    return element[ELEMENT]

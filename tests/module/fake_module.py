#!/usr/bin/env python3
"""A stand-in for the music module, driven by <resources>/fake.json.

Started as runtime/bin/java (a shell script that passes the resources folder first),
it does what the real module promises and whatever a test asks for instead:

  "before": [[text, seconds], ...]  written to standard output before serving,
                                    "{port}" replaced by the port; each then sleeps
  "exit_early": true                exits after "before", never serving
  "exit_after": n                   exits after answering n requests
  "streams": {id: file}             (re-read for every request) GET "/stream?...&id=<id>..." serves that
                                    file, with byte ranges
  "replies": {key: reply}           (re-read for every call) reply to a call, key "method" or "api:<path>";
                                    reply = {"status", "body" (text, or any JSON value
                                    to send as JSON), "delay" (s), "dribble" (s per byte),
                                    "size" (bytes of filler instead of a body), "close"}
Default reply: {"ok": true, "value": JSON text of {"method", "args"}}.

Writes to the resources folder: "launches" (one JSON line per start: token, argv,
open descriptors, standard error's target), "requests" (one JSON line per call:
method, path, headers, body) and "events" ("eof" when standard input ends).
"""
import json
import os
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

resources = sys.argv[1]
argv = sys.argv[2:]


def path(name):
    return os.path.join(resources, name)


def append(name, value):
    with open(path(name), "a") as out:
        out.write(json.dumps(value) + "\n")


def load_config():
    try:
        with open(path("fake.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


config = load_config()

token = sys.stdin.readline().rstrip("\n")
descriptors = {}
for fd in os.listdir("/proc/self/fd"):
    try:
        descriptors[fd] = os.readlink("/proc/self/fd/" + fd)
    except OSError:
        pass
append("launches", {"token": token, "argv": argv, "fds": descriptors, "pid": os.getpid()})

served = 0
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body leave at once

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/stream":
            ids = urllib.parse.parse_qs(url.query).get("id", [])
            file = load_config().get("streams", {}).get(ids[0] if ids else "")
            if file:
                return self.stream(file)
        body = json.dumps({"path": self.path}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream(self, file):
        with open(file, "rb") as f:
            data = f.read()
        start, end = 0, len(data) - 1
        wanted = self.headers.get("Range", "")
        if wanted.startswith("bytes=") and "," not in wanted:
            first, _, last = wanted[6:].partition("-")
            if first:
                start = int(first)
                end = min(int(last), end) if last else end
            elif last:
                start = max(0, len(data) - int(last))
        if start > end:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{len(data)}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(206 if wanted else 200)
        self.send_header("Content-Type", "audio/mpeg" if file.endswith(".mp3") else "audio/mp4")
        self.send_header("Accept-Ranges", "bytes")
        if wanted:
            self.send_header("Content-Range", f"bytes {start}-{end}/{len(data)}")
        self.send_header("Content-Length", str(end - start + 1))
        self.end_headers()
        try:
            self.wfile.write(data[start:end + 1])
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_POST(self):
        global served
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        append("requests", {"method": self.command, "path": self.path, "headers": dict(self.headers.items()),
                            "body": raw.decode("utf-8", "replace")})
        try:
            envelope = json.loads(raw)
        except ValueError:
            envelope = {}
        method = envelope.get("method") if isinstance(envelope, dict) else None
        args = envelope.get("args") if isinstance(envelope, dict) else None
        replies = load_config().get("replies", {})  # a test may change them between calls
        key = "api:" + args.get("path", "") if method == "api" and isinstance(args, dict) else method
        reply = replies.get(key, replies.get(method))
        if self.headers.get("X-Token") != token:
            reply = {"status": 403, "body": {"ok": False, "error": "wrong token"}}
        if reply is None:
            reply = {"body": {"ok": True, "value": json.dumps({"method": method, "args": args}, ensure_ascii=False)}}
        self.answer(reply)
        with lock:
            served += 1
            done = config.get("exit_after") and served >= config["exit_after"]
        if done:
            self.wfile.flush()
            os._exit(0)

    def answer(self, reply):
        time.sleep(reply.get("delay", 0))
        if reply.get("close"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        if "size" in reply:
            body = b"<" * reply["size"]
        else:
            body = reply.get("body", "")
            body = (body if isinstance(body, str) else json.dumps(body, ensure_ascii=False)).encode()
        self.send_response(reply.get("status", 200))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        step = reply.get("dribble")
        if step:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(step)
        else:
            self.wfile.write(body)


def watch_input():
    sys.stdin.read()
    append("events", "eof")
    os._exit(0)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
port = server.server_address[1]
threading.Thread(target=watch_input, daemon=True).start()
for text, pause in config.get("before", [["PORT {port}\n", 0]]):
    sys.stdout.write(text.replace("{port}", str(port)))
    sys.stdout.flush()
    time.sleep(pause)
if config.get("exit_early"):
    os._exit(3)
server.serve_forever()

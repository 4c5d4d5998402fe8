#!/usr/bin/env python3
"""A music module whose "download" writes files, driven by <resources>/module.json.

Started as runtime/bin/java with the resources folder first. Configuration (re-read
for every call):

  "downloads": {id: [step, ...]}  one step per attempt, the last one repeating:
      "write"    store <dir>/<stem>.m4a and answer with its path (the default)
      "fail"     answer the error "Трек недоступен" (not retried)
      "offline"  answer the error "Нет связи с модулем" (retried)
      "stall"    wait until <resources>/release-<stem> exists, then write
  "api": {"/api/lyrics": text, "/api/cover": text}  the value of an "api" call by
      the path before "?"; a missing path answers an error

Appends one JSON line per call to <resources>/calls: method and args.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

resources = sys.argv[1]
token = sys.stdin.readline().rstrip("\n")
lock = threading.Lock()
attempts = {}


def config():
    try:
        with open(os.path.join(resources, "module.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def log(value):
    with lock, open(os.path.join(resources, "calls"), "a") as out:
        out.write(json.dumps(value, ensure_ascii=False) + "\n")


def download(args):
    track = args.get("id", "")
    stem = track.replace(":", "_")
    with lock:
        n = attempts.get(track, 0)
        attempts[track] = n + 1
    steps = config().get("downloads", {}).get(track, ["write"])
    step = steps[min(n, len(steps) - 1)]
    if step == "fail":
        return {"ok": False, "error": "Трек недоступен"}
    if step == "offline":
        return {"ok": False, "error": "Нет связи с модулем"}
    if step == "stall":
        while not os.path.exists(os.path.join(resources, "release-" + stem)):
            time.sleep(0.02)
    target = os.path.join(args.get("dir", resources), stem + ".m4a")
    with open(target, "wb") as out:
        out.write(b"audio of " + track.encode())
    return {"ok": True, "value": json.dumps({"file": target})}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        envelope = json.loads(raw or b"{}")
        method, args = envelope.get("method"), envelope.get("args") or {}
        log({"method": method, "args": args})
        if self.headers.get("X-Token") != token:
            reply = {"ok": False, "error": "wrong token"}
        elif method == "download":
            reply = download(args)
        elif method == "api":
            value = config().get("api", {}).get(args.get("path", "").split("?")[0])
            reply = {"ok": True, "value": value} if isinstance(value, str) else {"ok": False, "error": "нет"}
        else:
            reply = {"ok": False, "error": "unknown"}
        body = json.dumps(reply, ensure_ascii=False).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def watch_input():
    sys.stdin.read()
    os._exit(0)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=watch_input, daemon=True).start()
sys.stdout.write("PORT %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()

#!/usr/bin/env python3
"""A loopback stand-in for the maker's web service and for the music service's API.

  service.py [--cert CHAIN --key KEY] --routes FILE

Plain HTTP without --cert; HTTPS with the certificate chain (leaf first) otherwise.
Prints "PORT n" once listening. Every request is answered from the routes file (JSON,
re-read per request): {path with query: {"status", "body" (text or JSON value),
"delay" (s), "close": true}}. A path without a route is echoed: 200 with
{"method", "path", "headers", "body"}. "/api/status/<n>" answers status n.
With --log FILE, every request adds a line {"method", "path"} to FILE when it arrives.
"""
import argparse
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--routes", required=True)
parser.add_argument("--log")
options = parser.parse_args()
log_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body leave at once

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        if options.log:
            with log_lock, open(options.log, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path}) + "\n")
        try:
            with open(options.routes) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path)
        if route is None and self.path.startswith("/api/status/"):
            code = int(self.path.rsplit("/", 1)[1])
            route = {"status": code, "body": {"status": code}}
        if route is None:
            route = {"body": {"method": self.command, "path": self.path,
                              "headers": {k.lower(): v for k, v in self.headers.items()},
                              "body": raw.decode("utf-8", "replace") if raw else None}}
        time.sleep(route.get("delay", 0))
        if route.get("close"):
            self.close_connection = True
            self.connection.shutdown(2)
            return
        body = route.get("body", "")
        body = (body if isinstance(body, str) else json.dumps(body, ensure_ascii=False)).encode()
        self.send_response(route.get("status", 200))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if options.cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()

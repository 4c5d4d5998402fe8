#!/usr/bin/env python3
"""A loopback HTTP server for the audio files of one folder, like the music
module's stream address.

  media_server.py --root FOLDER [--no-range] [--starts]

Prints "PORT n" once listening. GET /<name> answers the file. With byte ranges
(the default) it announces "Accept-Ranges: bytes" and answers a single
"Range: bytes=a-b" with 206; with --no-range it announces nothing and always
answers 200 with the whole file. With --starts, "?start=SECONDS" answers the
file's audio from that point on, encoded again as MP3 by ffmpeg (like the
module's transcoded source).
"""
import argparse
import os
import re
import subprocess
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--no-range", action="store_true")
parser.add_argument("--starts", action="store_true")
options = parser.parse_args()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = os.path.basename(self.path.split("?", 1)[0])
        path = os.path.join(options.root, name)
        query = urllib.parse.parse_qs(self.path.split("?", 1)[1] if "?" in self.path else "")
        try:
            if options.starts and "start" in query and os.path.exists(path):
                start = "%.3f" % float(query["start"][0])
                data = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-ss", start, "-i", path,
                                       "-c:a", "libmp3lame", "-b:a", "192k", "-f", "mp3", "pipe:1"],
                                      stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, check=True).stdout
            else:
                with open(path, "rb") as f:
                    data = f.read()
        except (OSError, ValueError, subprocess.CalledProcessError):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        start, end, status = 0, len(data) - 1, 200
        match = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", "").strip())
        if match and not options.no_range and (match.group(1) or match.group(2)):
            if match.group(1):
                start = int(match.group(1))
                if match.group(2):
                    end = min(int(match.group(2)), len(data) - 1)
            else:
                start = max(0, len(data) - int(match.group(2)))
            if start >= len(data):
                self.send_response(416)
                self.send_header("Content-Range", "bytes */%d" % len(data))
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        body = data[start:end + 1]
        self.send_response(status)
        self.send_header("Content-Type", "audio/mpeg")
        self.send_header("Content-Length", str(len(body)))
        if not options.no_range:
            self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a player that hangs up mid-file is no news


server = Server(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
try:
    server.serve_forever()
except KeyboardInterrupt:
    sys.exit(0)

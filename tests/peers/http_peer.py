#!/usr/bin/env python3
"""A small HTTP(S) server on 127.0.0.1 for the HTTP helper tests.

Prints "PORT <n>" once it listens on an ephemeral port. Stops when its
standard input closes (the test ended or died) or after --lifetime seconds.

GET  /hello      "hello world"
GET  /empty      an empty body
GET  /agent      the request's User-Agent
GET  /redirect   302 to /hello
GET  /loop       302 to itself, for ever
GET  /truncated  promises 100 bytes, sends 10 and closes
GET  /big?n=N    N bytes of a repeating pattern, written in uneven pieces
GET  /stall      promises 100 bytes, sends 1 and then nothing
GET  /silent     reads the request and never answers
GET  /drip?n=N   N bytes, one every quarter of a second (4 bytes/s)
GET  /to?url=U   302 to U
GET  /count?path=P  how many requests for P arrived (any method)
any  /drop       reads the request and closes the connection without an answer
GET  other       404 with the body "not found"
POST /echo       the body exactly as received
POST /post-info  "type=<Content-Type>;length=<n>;agent=<User-Agent>"
POST other       as GET
"""

import argparse
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PATTERN = bytes(range(256))

# Requests that arrived, by path.
arrived = {}
arrived_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def parse_request(self):
        if not super().parse_request():
            return False
        with arrived_lock:
            path = urlsplit(self.path).path
            arrived[path] = arrived.get(path, 0) + 1
        return True

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/drop":
            self.close_connection = True
        elif url.path == "/count":
            with arrived_lock:
                n = arrived.get(parse_qs(url.query).get("path", [""])[0], 0)
            self.reply(200, str(n).encode())
        elif url.path == "/hello":
            self.reply(200, b"hello world")
        elif url.path == "/empty":
            self.reply(200, b"")
        elif url.path == "/agent":
            self.reply(200, self.headers.get("User-Agent", "").encode())
        elif url.path == "/redirect":
            self.reply(302, b"", [("Location", "/hello")])
        elif url.path == "/loop":
            self.reply(302, b"", [("Location", "/loop")])
        elif url.path == "/truncated":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
        elif url.path in ("/stall", "/silent"):
            if url.path == "/stall":
                self.send_response(200)
                self.send_header("Content-Length", "100")
                self.end_headers()
                self.wfile.write(b"0")
                self.wfile.flush()
            # Holds the connection until the client gives up (or the peer ends).
            self.rfile.read(1)
            self.close_connection = True
        elif url.path == "/drip":
            n = int(parse_qs(url.query).get("n", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            try:
                for _ in range(n):
                    self.wfile.write(b"d")
                    self.wfile.flush()
                    time.sleep(0.25)
            except OSError:
                pass  # the client gave up
            self.close_connection = True
        elif url.path == "/to":
            self.reply(302, b"", [("Location", parse_qs(url.query)["url"][0])])
        elif url.path == "/big":
            n = int(parse_qs(url.query).get("n", ["0"])[0])
            body = (PATTERN * (n // len(PATTERN) + 1))[:n]
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            step, at = 1, 0
            while at < n:
                self.wfile.write(body[at:at + step])
                self.wfile.flush()
                at += step
                step = step * 3 + 7
        else:
            self.reply(404, b"not found")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        url = urlsplit(self.path)
        if url.path == "/drop":
            self.close_connection = True
        elif url.path == "/echo":
            self.reply(200, body)
        elif url.path == "/post-info":
            info = "type=%s;length=%d;agent=%s" % (self.headers.get("Content-Type", ""),
                                                   len(body), self.headers.get("User-Agent", ""))
            self.reply(200, info.encode())
        else:
            self.do_GET()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    def stop_when_parent_goes():
        sys.stdin.buffer.read()
        os._exit(0)

    threading.Thread(target=stop_when_parent_goes, daemon=True).start()
    timer = threading.Timer(args.lifetime, lambda: os._exit(0))
    timer.daemon = True
    timer.start()

    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

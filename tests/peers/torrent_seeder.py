#!/usr/bin/python3
"""A torrent seeder, its HTTP tracker and its .torrent files, all on 127.0.0.1.

Makes one single-file torrent per --torrent NAME:MEGABYTES (default one of
24 MB) from deterministic bytes, seeds them with libtorrent (DHT, LSD, UPnP
and NAT-PMP off, listening on 127.0.0.1 on an ephemeral port) and serves on
another ephemeral port:

  GET /announce?...          the HTTP tracker (compact peer lists: downloaders
                             hear of the seeder, the seeder of the downloaders)
  GET /torrents/NAME.torrent the metadata; any query (?id=..&sid=..) is accepted
  GET /files/NAME            the payload (with Range), named in the torrent as a
                             web seed when --web-seed is given
  other                      404

Once everything listens it prints one JSON line:
  {"http_port": P, "peer_port": Q, "tracker": URL,
   "torrents": [{"name", "url", "info_hash", "size", "path"}]}

Commands, one per line on standard input:
  rate N     upload limit in bytes/s for every torrent (0: none)
  stall      the tracker stops answering (requests hang until the end)
  unstall    the tracker answers again
  stop       stop seeding (the tracker and the metadata stay)
The seeder ends when its standard input closes, or after --lifetime seconds.

Use /usr/bin/python3: libtorrent's bindings come from the Debian package.
"""

import argparse
import json
import os
import random
import socket
import struct
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

import libtorrent as lt

PIECE_SIZE = 256 * 1024
ANNOUNCE_INTERVAL = 2


class Tracker:
    def __init__(self):
        self.lock = threading.Lock()
        self.peers = {}  # info-hash bytes -> {peer id: (ip, port)}
        self.seeder_port = 0
        self.stalled = threading.Event()
        self.released = threading.Event()

    def add(self, info_hash, peer_id, ip, port):
        with self.lock:
            self.peers.setdefault(info_hash, {})[peer_id] = (ip, port)

    def remove(self, info_hash, peer_id):
        with self.lock:
            self.peers.get(info_hash, {}).pop(peer_id, None)

    def others(self, info_hash, peer_id, port):
        # Downloaders hear only of the seeder: on loopback every peer shares one address,
        # and a downloader that keeps one peer per address must not pick a stale one.
        with self.lock:
            found = {
                address
                for p, address in self.peers.get(info_hash, {}).items()
                if p != peer_id and (port == self.seeder_port or address[1] == self.seeder_port)
            }
            found.discard(("127.0.0.1", port))
            return sorted(found)


def compact(peers):
    out = b""
    for ip, port in peers:
        out += socket.inet_aton(ip) + struct.pack(">H", port)
    return out


def make_handler(tracker, metadata, payloads):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def reply(self, status, body, kind="text/plain"):
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def announce(self, query):
            # Byte values travel percent-encoded; latin-1 keeps them as bytes.
            q = parse_qs(query, encoding="latin-1")
            try:
                info_hash = q["info_hash"][0].encode("latin-1")
                peer_id = q["peer_id"][0].encode("latin-1")
                port = int(q["port"][0])
            except (KeyError, ValueError):
                return self.reply(400, lt.bencode({"failure reason": "bad request"}))
            if tracker.stalled.is_set():
                tracker.released.wait()
                return
            ip = self.client_address[0]
            if q.get("event", [""])[0] == "stopped":
                tracker.remove(info_hash, peer_id)
            else:
                tracker.add(info_hash, peer_id, ip, port)
            body = lt.bencode(
                {
                    "interval": ANNOUNCE_INTERVAL,
                    "min interval": 1,
                    "peers": compact(tracker.others(info_hash, peer_id, port)),
                }
            )
            self.reply(200, body)

        def do_GET(self):
            url = urlsplit(self.path)
            if url.path == "/announce":
                return self.announce(url.query)
            if url.path.startswith("/torrents/") and url.path.endswith(".torrent"):
                name = url.path[len("/torrents/") : -len(".torrent")]
                if name in metadata:
                    return self.reply(200, metadata[name], "application/x-bittorrent")
            if url.path.startswith("/files/") and url.path[len("/files/") :] in payloads:
                return self.file(payloads[url.path[len("/files/") :]])
            self.reply(404, b"not found")

        def file(self, path):
            # A web seed: whole file or one "bytes=a-b" range.
            size = os.path.getsize(path)
            first, last = 0, size - 1
            wanted = self.headers.get("Range", "")
            if wanted.startswith("bytes="):
                a, _, b = wanted[len("bytes=") :].partition("-")
                first = int(a)
                last = min(int(b), size - 1) if b else size - 1
            with open(path, "rb") as f:
                f.seek(first)
                body = f.read(last - first + 1)
            self.send_response(206 if wanted else 200)
            if wanted:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    return Handler


class Server(ThreadingHTTPServer):
    daemon_threads = True
    stopping = False

    def handle_error(self, request, client_address):
        # A client that gave up (a stop announce with a short time-out) or requests cut
        # off by the shut-down are nobody's fault.
        if not self.stopping and not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def make_payload(path, size, seed):
    rng = random.Random(seed)
    chunk = 1 << 20
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(rng.randbytes(n))
            left -= n


def make_torrent(path, tracker_url, web_seed):
    fs = lt.file_storage()
    lt.add_files(fs, path)
    ct = lt.create_torrent(fs, PIECE_SIZE, flags=lt.create_torrent.v1_only)
    ct.add_tracker(tracker_url)
    if web_seed:
        ct.add_url_seed(web_seed)
    ct.set_creator("qor test seeder")
    lt.set_piece_hashes(ct, os.path.dirname(path))
    return lt.bencode(ct.generate())


def parse_torrent_arg(text):
    name, _, megabytes = text.rpartition(":")
    if not name or "/" in name or name.startswith("."):
        raise argparse.ArgumentTypeError("NAME:MEGABYTES with a plain name")
    return name, int(float(megabytes) * 1024 * 1024)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--torrent", action="append", type=parse_torrent_arg, default=[])
    parser.add_argument("--dir", help="payload folder (default: a temp folder, removed at the end)")
    parser.add_argument("--rate", type=int, default=0, help="upload limit in bytes/s")
    parser.add_argument("--web-seed", action="store_true", help="name /files/ as a web seed")
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()
    torrents = args.torrent or [("game.zip", 24 * 1024 * 1024)]

    temp = None
    folder = args.dir
    if not folder:
        temp = tempfile.TemporaryDirectory(prefix="qor-seeder-")
        folder = temp.name
    os.makedirs(folder, exist_ok=True)

    tracker = Tracker()
    metadata = {}
    payloads = {}
    server = Server(("127.0.0.1", 0), make_handler(tracker, metadata, payloads))
    http_port = server.server_address[1]
    tracker_url = "http://127.0.0.1:%d/announce" % http_port

    session = lt.session(
        {
            "listen_interfaces": "127.0.0.1:0",
            "enable_dht": False,
            "enable_lsd": False,
            "enable_upnp": False,
            "enable_natpmp": False,
            "dht_bootstrap_nodes": "",
            "allow_multiple_connections_per_ip": True,
            "alert_mask": 0,
            "stop_tracker_timeout": 1,
        }
    )
    peer_port = session.listen_port()
    tracker.seeder_port = peer_port
    seeder_id = b"-QS0001-" + os.urandom(12)

    described = []
    handles = []
    for index, (name, size) in enumerate(torrents):
        path = os.path.join(folder, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            make_payload(path, size, index + 1)
        web_seed = "http://127.0.0.1:%d/files/" % http_port if args.web_seed else None
        data = make_torrent(path, tracker_url, web_seed)
        payloads[name] = path
        metadata[name] = data
        info = lt.torrent_info(lt.bdecode(data))
        params = lt.add_torrent_params()
        params.ti = info
        params.save_path = folder
        params.flags = lt.torrent_flags.seed_mode
        handle = session.add_torrent(params)
        if args.rate:
            handle.set_upload_limit(args.rate)
        handles.append(handle)
        raw_hash = info.info_hashes().v1.to_bytes()
        # Known to the tracker at once, so a downloader never races the first announce.
        tracker.add(raw_hash, seeder_id, "127.0.0.1", peer_port)
        described.append(
            {
                "name": name,
                "url": "http://127.0.0.1:%d/torrents/%s.torrent?id=%d" % (http_port, name, index + 1),
                "info_hash": str(info.info_hashes().v1),
                "size": size,
                "path": path,
            }
        )

    threading.Thread(target=server.serve_forever, daemon=True).start()
    deadline = time.monotonic() + args.lifetime
    threading.Thread(
        target=lambda: (time.sleep(max(0, deadline - time.monotonic())), os._exit(0)), daemon=True
    ).start()

    print(
        json.dumps(
            {
                "http_port": http_port,
                "peer_port": peer_port,
                "tracker": tracker_url,
                "torrents": described,
            }
        ),
        flush=True,
    )

    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "rate" and len(words) == 2:
            for handle in handles:
                handle.set_upload_limit(int(words[1]))
        elif words[0] == "stall":
            tracker.stalled.set()
        elif words[0] == "unstall":
            tracker.stalled.clear()
            tracker.released.set()
            tracker.released = threading.Event()
        elif words[0] == "stop":
            for handle in handles:
                session.remove_torrent(handle)
            for raw in list(tracker.peers):
                tracker.remove(raw, seeder_id)
        print("ok", flush=True)

    # The session first: its stop announcements still find the tracker.
    server.stopping = True
    tracker.released.set()
    del handles
    del session
    server.shutdown()
    if temp:
        temp.cleanup()


if __name__ == "__main__":
    main()

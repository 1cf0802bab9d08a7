#!/usr/bin/env python3
"""The demo portal: every remote party of the programs, on 127.0.0.1 only. It is the portal
scripts/run starts when the settings name none, and the peer of the tests (in test mode).

Start:  python3 portal.py [--registry DIR] [--state-dir DIR] [--log FILE]
                          [--lifetime SECONDS] [--version TEXT] [--setting NAME=VALUE]...
                          [--im-server HOST] [--mail-domain DOMAIN] [--ignore-stdin]
                          [--test-mode] [--game-program PATH]

Files beside this script: games.json (the demo games: what get_game_detail, gameDetail and
the pages show), pages/ (the pages as templates, filled by the server: {{name}} escaped,
{{{name}}} as it is; pages/static/ their style, script and covers, served at /static/ by every
web server and not logged), game/ (the game program inside every demo game's archive).

--game-program PATH: every demo game is downloadable from the start: a zip of its setup
script (install_name), the program (exe_name) and bin/game.ini (key, name, colour), served as
a torrent at the pages' download address with the archive as its web seed.

Each server listens on its own ephemeral port of 127.0.0.1; outside test mode, with --state-dir,
it takes the port of the last run in that folder again where it is free. When all are up the
portal prints one JSON line on standard output:

  {"ready": true, "passport_server": "127.0.0.1:P", "api_server": ..., "store_server": ...,
   "download_server": ..., "user_web_host": ..., "main_web_host": ..., "passport_web_host": ...,
   "control": "127.0.0.1:P", "ca_file": PATH, "setup_signer": CN, "mail_domain": ...,
   "support_email": ..., "log": PATH, "state_dir": DIR, "setup_marker": PATH, "pid": N}

With --state-dir the portal keeps, as a portal does, the devices it bound (check_device) and
its users' level, experience and last check-in in STATE_DIR/portal_state.json, and finds them
there again when it starts.

It stops when its standard input reaches its end (the test ended or died; keep a pipe open, or
pass --ignore-stdin when running it by hand), after --lifetime seconds (default 300), or on the
control operation "stop". It never opens a connection itself.

Installation settings: with --registry DIR (or the control operation "settings") the portal
writes the settings key HKEY_LOCAL_MACHINE\\SOFTWARE\\Brightvale\\Settings below DIR in the
registry store's file format, keeping values already there: every server and host above as
"127.0.0.1:P" (the programs put the scheme the design fixes in front: https for the passport
server and the passport web host, http for the rest), mail_domain, support_email, ca_file,
setup_signer, im_server (only with --im-server) and each --setting NAME=VALUE.

Servers and what they answer (replies as the programs read them):
  passport (https)  GET /sso/gettoken?username=NAME@DOMAIN&password=MD5HEX
                      {"status":1|8,"msg":..,"data":{"ppinfOrvek","pprdigOrvek","ppmdigOrvek"}},
                      status 8 for a user not yet activated, 6 unknown user, 7 wrong password,
                      3 foreign mail domain, 2 banned user.
                    GET /find  the password-recovery page.
  api (http)        POST /api/push.do, body "json=" + JSON {"cmd","data"} read raw (never
                      form-decoded; \\u00XX escapes are put back together as UTF-8 bytes):
                      login (three passport values -> data.sid), check_device (data.need_key
                      until a public_key was sent for that user and sn, then data.uuid),
                      platform_log, device_info -> {"code":200,"data":{}}.
                    GET /api/pull.do?cmd=ping&sid=  {"code":200,"info":"ok","data":{"honor":
                      {"level","experience","next_level_experience"}}}; an unknown sid gives
                      {"code":401,"info":"not_login"}, a kicked session "login_repeat".
                      cmd=get_game_detail&uuid=&sid=  data: uuid, name_cn, exe_logo,
                      install_name, zip_name, reg_key, reg_path, exe_name (all texts).
                      cmd=downloaded&sid=&uuid=  {"code":200}.  cmd=get_my_info&sid=  data:
                      user_name, user_nick, user_avatar_2, ...  Other commands: code 404.
                    GET /?KEY&VALUE&TIME  statistics, answered "ok"; the library page shows
                      the last TIME of a game and adds up the numbers (online seconds).
                    GET /user/register.do  registration page; POST it (name, password) to make
                      a user.  GET /user/activation/check.do?ssid=  activation page.
  store (http)      /api/version {"code":200,"data":{"version"}}; /api/gameDetail/id/ID
                      {"flag":0,"data":{pc_tj_*, pc_bz_*}}; /api/pcconfig {"flag":0,"data":
                      {"cpu":{..},"gc":{..},"os":{..}}}; /api/category {"flag":0,"data":[{"id",
                      "name"}]}; /fileaction/W/H/NAME an image (PNG for *.png, else JPEG);
                      pages /, /game/show/id/ID, /game/list/..., /provider, /index/search?sk=,
                      /cart/show, /cart/add?id= (sets the cart cookie "nets_cart_ids"),
                      POST /cart/checkout (an order of the signed-in user).
                    POST /user/attend on every web server (store, user_web, main_web,
                      passport_web): the daily check-in, +5 experience once a day.
  user_web (http)   /user/login.do[?ssid=SID] (sets the cookie "sid"; a form without a valid
                      ssid), /user/logout.do (clears it), /user/my.do, /user/game/active.do,
                      /user/order/list.do, /user/order/coupon.do, /user/message.do,
                      /user/game/cd_key_list.do, /user/order/log_list.do, /user/setting.do,
                      /user/avatar.do, /user/register.do, /download/list.do.
  main_web (http)   /, /faq.php.      passport_web (https)  /, the account page.
  download (http)   /client/qor_main_setup.exe: the signed setup made at start; /client/
                      version.json: the update manifest {"version","setup","size","sha256",
                      "signer"}; files added with the operations "file" and "torrent".
                      Range requests ("bytes=A-" and "bytes=A-B") give 206, a start beyond
                      the end 416 with a body.  Anything else: 404 "not found".  The pages'
                      game download address is /games/ID.torrent?uuid=ID (the query takes the
                      "&sid=" the service appends); without --game-program it answers 404
                      until a test adds it.

Signed files: PAYLOAD, then a detached DER CMS SignedData over PAYLOAD (signer certificate
issued by the portal's CA, common name = setup_signer), then the DER's length as a 32-bit
little-endian number, then the 8 bytes "QORSIGN1". The setup's payload is a shell script that
writes a marker file: $QOR_SETUP_MARKER, else its first argument, else setup_marker.

Pages: every page defines all functions the programs call (setSource, setDevice, ButtonSwitch,
AddLocalGame, UpdateLocalGameTime, DownloadExist, SwitchStatus, SetGameInfo, AddMessage,
DeleteGame, AddGame, ShowPanel, SwitchGameStatus, Attend.show and a small $(selector).click())
and draws what they tell it; its buttons send client:// commands by navigating a hidden frame.
A page's game is one of the portal's own (an unknown id in /game/show/id/ID gives the store
page with 404, an unknown game_id no game), and only the portal's own pages may hold a page in
a frame (Content-Security-Policy: frame-ancestors).
Outside test mode a page sends the commands a real site sends on load and asks the client for
progress only while a download runs; nothing else ticks.
Test mode (--test-mode): each call is also reported with its arguments to the log (kind
"call"). Every page has a link per client:// command (id "cmd-NAME"), which reports a "click"
before it navigates (as do the page's own links and buttons with an id). Pages send the
commands a real site sends on load (library: game-library-process-update, download page:
download-ready, message page: document-ready/message-history, game page: show-game/ID and
check-game-status/ID) through hidden frames; the operation "set" with {"auto_commands": false}
stops that. Test pages ask the client for download progress only after "set" with
{"page_polling": true}. Pages poll /__next every 100 ms: an action queued with the operation
"next" for their page name (or "*") is run: {"navigate": URL}, {"click": ELEMENT_ID}, {"command":
CLIENT_URL} (a hidden frame's navigation), {"call": FUNCTION, "args": [..]} or {"eval": CODE};
then reported as a call "__next".
Page names: register, activation, find, store, game, list, search, provider, cart, login,
logged-in, logout, my, library, orders, coupon, message, cdkeys, payments, settings, avatar,
download, main, faq, account.

Log: one JSON object per line in the log file, also read with the operation "log".
  {"kind":"request","seq","time","server","method","path","query","args":{..},"body",
   "cookies":{..},"headers":{..},"user":NAME|null,"endpoint","push":{"cmd","data"}|null}
  "body" holds each byte of the raw body as one character U+0000..U+00FF; "push" is the
  decoded envelope of push.do with its texts as UTF-8.
  {"kind":"call","seq","time","server","page","fn","args":[..],"n","url"} for page calls.
  Requests of /__next and of the control server are not logged.

Control: POST a JSON operation to http://CONTROL/control, or write it as one line on standard
input (the answer is one JSON line on standard output). Operations ("op"):
  script   {"server","endpoint","user"?,"replies":[REPLY..]}: queued replies. endpoint is the
           push/pull command for the api server, else the path. A reply is used by one request
           ("times": N uses it N times, -1 for ever); replies for a user (account name or sid)
           come before those for everyone. REPLY: "status", "json" | "body" | "body_b64",
           "headers" {..}, "content_type", "delay" (seconds before answering), "rate" (bytes
           per second), "action": "close" (drop the connection unanswered) | "stall" (hold it
           until "release" or the end); download faults: "drop_after" N (send N body bytes,
           then close), "stall_after" N (send N, then hold), "ignore_range", "no_length"
           (no Content-Length, end by closing), "length" N (announce N bytes). Without a body
           a reply for a file path sends the file.
  mode     {"server","mode":"down"|"up"|"stall"|"slow"|"normal","delay","rate"}: down closes
           the server's port (up opens it again on the same port), stall holds every request,
           slow answers after "delay" seconds at "rate" bytes per second.
  release  ends every held connection.
  user     {"name","password","status"?,"nick"?,"level"?,"experience"?,"next"?,"banned"?,
           "info"?{..}}: adds or changes a user; "info" adds members to get_my_info's data.
  session  {"user"} -> {"sid"}: a portal session without the passport.
  kick     {"user"}: its sessions answer "login_repeat".   expire {"user"|"sid"}: not_login.
  game     {"game":{"uuid",...,"pc":{pc_tj_*, pc_bz_*}}}: adds or replaces a game.
  set      any of "version", "categories", "pcconfig", "auto_commands", "page_polling".
  clear_scripts  drops every queued reply.
  file     {"server","path","body"|"body_b64"|"source"}: a file served at path.
  setup    {"signer":"portal"|"foreign"|"none","tamper":bool,"marker":PATH}: rebuilds the
           served setup.
  torrent  {"path","name","body"|"body_b64"|"source","piece_length"?} -> {"info_hash",
           "web_seed"}: serves at path a single-file torrent (no tracker) whose web seed is
           /games/files/NAME on the download server, which serves the content with ranges.
  sign     {"in","out","signer"?}: writes a signed copy of a file.
  next     {"page","action"}: queues a page action (above).
  log      {"since"?} -> {"entries":[..]}.
  wait     {"match":{FIELD:VALUE..},"count"?,"timeout"?,"since"?} -> {"ok","entries"}: waits,
           bounded, for log entries whose fields equal the given values.
  settings {"registry","extra"?}: writes the installation settings.
  addresses  the ready line again.
  stop     ends the portal.
"""

import argparse
import base64
import collections
import fcntl
import hashlib
import html
import io
import json
import os
import re
import secrets
import shutil
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qsl, quote, urlsplit

HOST = "127.0.0.1"
WEB_SERVERS = ["passport", "api", "store", "download", "user_web", "main_web", "passport_web"]
HTTPS_SERVERS = {"passport", "passport_web"}
SETTING_OF = {
    "passport": "passport_server",
    "api": "api_server",
    "store": "store_server",
    "download": "download_server",
    "user_web": "user_web_host",
    "main_web": "main_web_host",
    "passport_web": "passport_web_host",
}
SETTINGS_KEY_PATH = ("HKEY_LOCAL_MACHINE", "SOFTWARE", "Brightvale", "Settings")
SIGN_MAGIC = b"QORSIGN1"
SETUP_PATH = "/client/qor_main_setup.exe"
MANIFEST_PATH = "/client/version.json"
SIGNER_CN = "Brightvale Local Setup Signer"
# What the daily check-in adds to the signed-in user's experience.
ATTEND_EXPERIENCE = 5

# The 24 page commands of the client, then the 7 of the registration page, with the
# argument each link sends; {game} and {download} are filled per page.
CLIENT_COMMANDS = [
    ("need-login", ""), ("logout", ""), ("show-game", "{game}"), ("start-game", "{game}"),
    ("download-game", "{game}@{download}"), ("re-download-game", "{game}@{download}"),
    ("open-browser", "http://{main}/faq.php"), ("add-cart", "2"), ("install-game", "{game}"),
    ("open-download-dir", "{game}"), ("download-ready", ""), ("download-update", ""),
    ("game-library-process-update", ""), ("download-action", "start-{game}"),
    ("check-game-status", "{game}"), ("redirect-channel", "library"), ("change-avatar", ""),
    ("add-local-game", ""), ("copy-to-clipboard", "copied-text"), ("delete-message", "1"),
    ("document-ready", "message-history"), ("check-login", "http://{user}/user/my.do"),
    ("game-detail", "{game}"), ("pc-detect", "{game}"),
]
REGISTER_COMMANDS = [
    ("register-success", "{sid},{name},{password}"), ("activation-success", "{name}"),
    ("goto-login", ""), ("close-window", ""), ("register-license", ""),
    ("title-mousedown", ""), ("title-mouseup", ""),
]
PAGE_FUNCTIONS = [
    "setSource", "setDevice", "ButtonSwitch", "AddLocalGame", "UpdateLocalGameTime",
    "DownloadExist", "SwitchStatus", "SetGameInfo", "AddMessage", "DeleteGame", "AddGame",
    "ShowPanel", "SwitchGameStatus",
]


def log_error(text):
    sys.stderr.write("portal: %s\n" % text)
    sys.stderr.flush()


# ---------------------------------------------------------------- images

def png_image(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def _huffman_codes(counts, values):
    codes, code, k = {}, 0, 0
    for length, count in enumerate(counts, start=1):
        for _ in range(count):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


def jpeg_image(width, height, rgb):
    """A baseline JPEG of one colour: every block holds only its DC value."""
    r, g, b = rgb
    ycc = (0.299 * r + 0.587 * g + 0.114 * b,
           128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
           128 + 0.5 * r - 0.418688 * g - 0.081312 * b)
    # A block of constant value v has the DC coefficient 8 * (v - 128); the table divides by 8.
    dc_values = [max(-255, min(255, int(round(v - 128)))) for v in ycc]
    dc_luma = ([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0], list(range(12)))
    dc_chroma = ([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0], list(range(12)))
    ac_eob_only = ([1] + [0] * 15, [0])
    dc_codes = [_huffman_codes(*dc_luma), _huffman_codes(*dc_chroma)]

    bits = []

    def put(value, length):
        for i in range(length - 1, -1, -1):
            bits.append((value >> i) & 1)

    previous = [0, 0, 0]
    blocks = ((width + 7) // 8) * ((height + 7) // 8)
    for _ in range(blocks):
        for c in range(3):
            diff = dc_values[c] - previous[c]
            previous[c] = dc_values[c]
            size = abs(diff).bit_length()
            code, length = dc_codes[0 if c == 0 else 1][size]
            put(code, length)
            if size:
                put(diff if diff > 0 else diff + (1 << size) - 1, size)
            put(0, 1)  # end of block
    while len(bits) % 8:
        bits.append(1)
    data = bytearray()
    for i in range(0, len(bits), 8):
        byte = int("".join(map(str, bits[i:i + 8])), 2)
        data.append(byte)
        if byte == 0xFF:
            data.append(0)

    def segment(marker, payload):
        return bytes([0xFF, marker]) + struct.pack(">H", len(payload) + 2) + payload

    def table(kind, counts_values):
        counts, values = counts_values
        return bytes([kind]) + bytes(counts) + bytes(values)

    out = b"\xFF\xD8"
    out += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += segment(0xDB, b"\x00" + bytes([8] * 64))
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) +
                   b"\x01\x11\x00\x02\x11\x00\x03\x11\x00")
    out += segment(0xC4, table(0x00, dc_luma) + table(0x01, dc_chroma) +
                   table(0x10, ac_eob_only))
    out += segment(0xDA, b"\x03\x01\x00\x02\x10\x03\x10\x00\x3F\x00")
    return out + bytes(data) + b"\xFF\xD9"


def colour_of(name):
    digest = hashlib.md5(name.encode("utf-8", "replace")).digest()
    return (digest[0], digest[1], digest[2])


# ---------------------------------------------------------------- certificates and signing

class Crypto:
    """The CA, the TLS certificate of 127.0.0.1 and the setup signer, made with openssl."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = self._path("ca.pem")
        self.ca_key = self._path("ca.key")
        self.server = self._path("server.pem")
        self.server_key = self._path("server.key")
        self.signer = self._path("signer.pem")
        self.signer_key = self._path("signer.key")
        self._make_ca("ca", "Brightvale Local Portal CA")
        self._issue("server", "127.0.0.1", "ca",
                    ["subjectAltName=IP:127.0.0.1,DNS:localhost", "extendedKeyUsage=serverAuth",
                     "keyUsage=critical,digitalSignature"])
        self._issue("signer", SIGNER_CN, "ca", self.SIGNER_EXTENSIONS)
        self.foreign_ready = False

    SIGNER_EXTENSIONS = ["keyUsage=critical,digitalSignature",
                         "extendedKeyUsage=codeSigning,emailProtection"]

    def _path(self, name):
        return os.path.join(self.folder, name)

    @staticmethod
    def run(args, data=None):
        result = subprocess.run(args, input=data, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, stdin=subprocess.PIPE if data else
                                subprocess.DEVNULL, check=False)
        if result.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(args[:3]),
                                                 result.stderr.decode(errors="replace")))
        return result.stdout

    def _make_ca(self, name, cn):
        self.run(["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self._path(name + ".key"),
                  "-out", self._path(name + ".pem"), "-days", "3", "-subj", "/CN=" + cn,
                  "-addext", "basicConstraints=critical,CA:TRUE",
                  "-addext", "keyUsage=critical,keyCertSign,cRLSign"])

    def _issue(self, name, cn, ca, extensions):
        args = ["openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", self._path(name + ".key"),
                "-out", self._path(name + ".pem"), "-days", "3", "-subj", "/CN=" + cn,
                "-CA", self._path(ca + ".pem"), "-CAkey", self._path(ca + ".key"),
                "-set_serial", str(secrets.randbelow(1 << 60) + 1),
                "-addext", "basicConstraints=critical,CA:FALSE"]
        for extension in extensions:
            args += ["-addext", extension]
        self.run(args)

    def ensure_foreign(self):
        # A signer with the same common name whose CA the installation does not trust.
        if not self.foreign_ready:
            self._make_ca("foreign_ca", "Foreign CA")
            self._issue("foreign", SIGNER_CN, "foreign_ca", self.SIGNER_EXTENSIONS)
            self.foreign_ready = True

    def sign(self, payload, signer="portal"):
        """payload + detached DER CMS + uint32 LE length + magic."""
        if signer == "none":
            return payload
        if signer == "foreign":
            self.ensure_foreign()
            cert, key = self._path("foreign.pem"), self._path("foreign.key")
        else:
            cert, key = self.signer, self.signer_key
        with tempfile.NamedTemporaryFile(dir=self.folder, delete=False) as f:
            f.write(payload)
            name = f.name
        try:
            der = self.run(["openssl", "cms", "-sign", "-binary", "-in", name, "-signer", cert,
                            "-inkey", key, "-outform", "DER", "-nosmimecap"])
        finally:
            os.unlink(name)
        return payload + der + struct.pack("<I", len(der)) + SIGN_MAGIC

    def verify(self, signed):
        """True when openssl accepts the signature against the CA (a check of our own output)."""
        if len(signed) < 12 or signed[-8:] != SIGN_MAGIC:
            return False
        length = struct.unpack("<I", signed[-12:-8])[0]
        payload, der = signed[:-12 - length], signed[-12 - length:-12]
        paths = []
        try:
            for data in (payload, der):
                with tempfile.NamedTemporaryFile(dir=self.folder, delete=False) as f:
                    f.write(data)
                    paths.append(f.name)
            self.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", paths[1],
                      "-content", paths[0], "-CAfile", self.ca, "-out", os.devnull])
            return True
        except RuntimeError as error:
            log_error(str(error))
            return False
        finally:
            for path in paths:
                os.unlink(path)


def bencode(value):
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode("utf-8")
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    items = sorted((k.encode("utf-8") if isinstance(k, str) else k, v) for k, v in value.items())
    return b"d" + b"".join(bencode(k) + bencode(v) for k, v in items) + b"e"


# The setup of a demo game, run in the game's folder after its archive is extracted.
GAME_SETUP = """#!/bin/sh
# Setup of a Brightvale demo game: makes the game runnable and notes the installation.
cd "$(dirname "$0")" || exit 1
chmod 755 bin/game || exit 1
date '+%Y-%m-%d %H:%M:%S' > installed.txt
"""


def setup_script(default_marker):
    quoted = "'" + default_marker.replace("'", "'\\''") + "'"
    return ("#!/bin/sh\n"
            "# Setup stand-in from the local portal: records that it ran, then ends.\n"
            "default=%s\n"
            "marker=\"${QOR_SETUP_MARKER:-${1:-$default}}\"\n"
            "{ echo \"setup ran\"; for a in \"$@\"; do echo \"arg $a\"; done; } > \"$marker\"\n"
            "exit 0\n" % quoted).encode()


# ---------------------------------------------------------------- registry store

def _escape_registry(data):
    out = bytearray()
    for c in data:
        if c == 0x5C:
            out += b"\\\\"
        elif c < 0x20 or c == 0x7F or c == 0x3D:
            out += b"\\x%02x" % c
        else:
            out.append(c)
    return bytes(out)


def _unescape_registry(text):
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c != 0x5C:
            out.append(c)
            i += 1
        elif text[i + 1:i + 2] == b"\\":
            out.append(0x5C)
            i += 2
        elif text[i + 1:i + 2] == b"x" and re.fullmatch(rb"[0-9a-fA-F]{2}", text[i + 2:i + 4]):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
        else:
            raise ValueError("bad escape")
    return bytes(out)


def write_settings(registry, values):
    """Stores text values (each with its NUL) in the settings key, keeping the others."""
    folder = os.path.join(registry, *SETTINGS_KEY_PATH)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        path = os.path.join(folder, ".values")
        stored = {}
        if os.path.exists(path):
            with open(path, "rb") as f:
                text = f.read()
            if not text.startswith(b"QORREG 1\n"):
                raise ValueError("settings file is not in the store's format")
            for line in text[9:].split(b"\n")[:-1]:
                name, _, value = line.partition(b"=")
                stored[_unescape_registry(name)] = _unescape_registry(value)
        for name, value in values.items():
            data = value.encode("utf-8")
            if len(data) > 298 or b"\0" in data:
                raise ValueError("setting %s does not fit" % name)
            stored[name.encode()] = data + b"\0"
        text = b"QORREG 1\n" + b"".join(
            _escape_registry(n) + b"=" + _escape_registry(v) + b"\n"
            for n, v in sorted(stored.items()))
        temp = tempfile.NamedTemporaryFile(dir=folder, prefix="..values.tmp", delete=False)
        with temp:
            temp.write(text)
        os.chmod(temp.name, 0o600)
        os.rename(temp.name, path)
    finally:
        os.close(fd)


# ---------------------------------------------------------------- portal state

def push_text(value):
    """A text of the push envelope: \\u00XX escapes were single bytes of UTF-8."""
    if isinstance(value, str):
        try:
            return value.encode("latin-1").decode("utf-8")
        except (UnicodeEncodeError, UnicodeDecodeError):
            return value
    if isinstance(value, dict):
        return {push_text(k): push_text(v) for k, v in value.items()}
    if isinstance(value, list):
        return [push_text(v) for v in value]
    return value


def load_games():
    """The demo games of games.json, by uuid. get_game_detail gives a game's text members."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "games.json"),
              encoding="utf-8") as f:
        return collections.OrderedDict((g["uuid"], g) for g in json.load(f))


class Portal:
    def __init__(self, args, state_dir, log_path):
        self.args = args
        self.state_dir = state_dir
        self.lock = threading.RLock()
        self.log_cond = threading.Condition(self.lock)
        self.entries = []
        self.log_file = open(log_path, "w", encoding="utf-8")
        self.log_path = log_path
        self.end_time = time.monotonic() + args.lifetime
        self.release_event = threading.Event()
        self.stop_event = threading.Event()
        self.mail_domain = args.mail_domain
        self.version = args.version
        self.auto_commands = True
        self.page_polling = False
        self.users = {}
        self.tokens = {}
        self.sessions = {}
        self.devices = {}
        self.games = load_games()
        self.test_mode = args.test_mode
        self.orders = collections.defaultdict(list)  # user -> [{"id","time","games"}]
        self.owned = collections.defaultdict(list)   # user -> game uuids of the library
        # What the service tells of each user's games: those installed (it asks for a
        # downloaded game's details to install it) and their play (the online time it reports
        # when a game ends; that report names no session, so it counts for the user whose
        # client pinged last).
        self.installed = collections.defaultdict(set)  # user -> game uuids
        self.play = collections.defaultdict(dict)  # user -> uuid -> {"seconds", "last"}
        self.player = None
        self.categories = [{"id": "1", "name": "动作"}, {"id": "2", "name": "角色扮演"},
                           {"id": "5", "name": "策略"}]
        self.pcconfig = {"cpu": {"Intel Core i3": "300", "Intel Core i5": "520",
                                 "Intel Core i7": "700"},
                         "gc": {"GeForce GT 730": "200", "GeForce GTX 1060": "600"},
                         "os": {"Windows 7": "40", "Windows 10": "60", "Debian 12": "60"}}
        self.scripts = collections.defaultdict(collections.deque)
        self.modes = {}
        self.files = {}
        self.next_actions = collections.defaultdict(collections.deque)
        self.next_id = 0
        self.boxes = {}
        # What a portal keeps across its restarts, in a state folder the caller gave: the
        # devices it bound and its users' level, experience and last check-in.
        self.kept_path = os.path.join(state_dir, "portal_state.json") if args.state_dir else None
        self.kept_honor = {}
        self.load_kept()
        for name, password, status, nick in (("alice", "alice-pass1", 1, "爱丽丝"),
                                             ("bob", "bob-pass1", 8, "Bob")):
            self.add_user({"name": name, "password": password, "status": status, "nick": nick})
        self.crypto = Crypto(state_dir)
        self.setup_marker = os.path.join(state_dir, "setup_ran")
        self.build_setup({})

    # -- what the portal keeps
    HONOR = ("level", "experience", "next", "attended")

    def load_kept(self):
        if not self.kept_path or not os.path.exists(self.kept_path):
            return
        try:
            with open(self.kept_path, encoding="utf-8") as f:
                kept = json.load(f)
            for user, sn, uuid in kept.get("devices", []):
                self.devices[(str(user), str(sn))] = str(uuid)
            for name, honor in kept.get("users", {}).items():
                self.kept_honor[name] = {k: honor[k] for k in self.HONOR if k in honor}
        except (OSError, ValueError, TypeError, AttributeError) as error:
            log_error("kept state not read: %s" % error)

    def save_kept(self):
        """Written whole after each change (under the lock), so a restart finds the last."""
        if not self.kept_path:
            return
        with self.lock:
            for name, user in self.users.items():
                self.kept_honor[name] = {k: user[k] for k in self.HONOR if k in user}
            kept = {"devices": [[u, sn, uuid] for (u, sn), uuid in self.devices.items()],
                    "users": self.kept_honor}
            temp = self.kept_path + ".new"
            try:
                fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                with os.fdopen(fd, "w", encoding="utf-8") as f:
                    json.dump(kept, f, ensure_ascii=False)
                os.replace(temp, self.kept_path)
            except OSError as error:
                log_error("kept state not written: %s" % error)

    # -- users and sessions
    def add_user(self, item):
        name = item["name"]
        with self.lock:
            user = self.users.get(name)
            if user is None:
                user = {"level": 3, "experience": 50, "next": 200, "banned": False, "info": {}}
                user.update(self.kept_honor.get(name, {}))
            user.update({k: item[k] for k in ("password", "status", "nick", "level",
                                              "experience", "next", "banned") if k in item})
            user.setdefault("status", 1)
            user.setdefault("nick", name)
            user["name"] = name
            if "info" in item:
                user["info"] = dict(item["info"])
            self.users[name] = user
        return {"ok": True}

    def add_owned(self, sid, uuid):
        """A game the user downloaded joins the user's library page."""
        name, state = self.session_user(sid)
        with self.lock:
            if name and state == "ok" and uuid in self.games and uuid not in self.owned[name]:
                self.owned[name].append(uuid)

    def note_installed(self, name, uuid):
        """The service asked for the details of a game the user downloaded: it installs it."""
        with self.lock:
            if name and uuid in self.owned.get(name, ()):
                self.installed[name].add(uuid)

    def note_play(self, query):
        """A running game's statistics "GAME&VALUE&TIME": every one says when it was played;
        a number is the online time the service reports when the game's session ends."""
        parts = query.split("&")
        if len(parts) != 3 or not re.fullmatch(r"-?\d+", parts[2]):
            return
        uuid, value, when = parts[0], parts[1], int(parts[2])
        with self.lock:
            if self.player and uuid in self.games:
                play = self.play[self.player].setdefault(uuid, {"seconds": 0, "last": 0})
                if value.isdigit():
                    play["seconds"] += int(value)
                play["last"] = max(play["last"], when)

    def play_text(self, name, uuid):
        with self.lock:
            play = dict(self.play.get(name, {}).get(uuid, {}))
        if not play:
            return "还没有玩过"
        last = "上次游戏：" + time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(play["last"]))
        if not play["seconds"]:
            return last
        minutes = play["seconds"] // 60
        total = ("%d小时%d分钟" % (minutes // 60, minutes % 60) if minutes >= 60 else
                 "%d分钟" % minutes if minutes else "不到1分钟")
        return "%s，共玩了%s" % (last, total)

    def new_session(self, name):
        sid = "sid-%s-%s" % (re.sub(r"[^A-Za-z0-9_]", "_", name), secrets.token_hex(6))
        with self.lock:
            self.sessions[sid] = {"user": name, "state": "ok"}
        return sid

    def session_user(self, sid):
        with self.lock:
            session = self.sessions.get(sid or "")
            return (session["user"], session["state"]) if session else (None, None)

    # -- log
    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.entries) + 1
            entry["time"] = round(time.time(), 3)
            self.entries.append(entry)
            self.log_file.write(json.dumps(entry, ensure_ascii=True) + "\n")
            self.log_file.flush()
            self.log_cond.notify_all()

    @staticmethod
    def matches(entry, match):
        return all(entry.get(k) == v for k, v in match.items())

    def wait_entries(self, match, count, timeout, since):
        deadline = time.monotonic() + min(float(timeout), 60.0)
        with self.lock:
            while True:
                found = [e for e in self.entries[since:] if self.matches(e, match)]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return {"ok": len(found) >= count, "entries": found}
                self.log_cond.wait(left)

    # -- scripting
    def take_reply(self, server, endpoints, users):
        with self.lock:
            keys = [(server, e, u) for e in endpoints if e for u in users if u]
            keys += [(server, e, None) for e in endpoints if e]
            for key in keys:
                queue = self.scripts.get(key)
                if not queue:
                    continue
                reply = queue[0]
                times = reply.get("times", 1)
                if times != -1:
                    if times <= 1:
                        queue.popleft()
                    else:
                        reply["times"] = times - 1
                return dict(reply)
        return None

    def hold(self):
        """Keeps a connection open until released or the portal ends (bounded)."""
        event = self.release_event
        event.wait(max(0.0, self.end_time - time.monotonic()))

    # -- setup
    def build_setup(self, item):
        marker = item.get("marker", self.setup_marker)
        signed = self.crypto.sign(setup_script(marker), item.get("signer", "portal"))
        if item.get("signer", "portal") == "portal" and not item.get("tamper") \
                and not self.crypto.verify(signed):
            log_error("the setup's signature does not verify with openssl")
        if item.get("tamper"):
            signed = bytearray(signed)
            signed[20] ^= 0x01
            signed = bytes(signed)
        with self.lock:
            self.files[("download", SETUP_PATH)] = {"body": signed}
            self.setup_bytes = signed
        return {"ok": True, "size": len(signed)}

    def add_torrent(self, op):
        """A single-file torrent whose only source is a web seed on the download server."""
        if "source" in op:
            with open(op["source"], "rb") as f:
                content = f.read()
        elif "body_b64" in op:
            content = base64.b64decode(op["body_b64"])
        else:
            content = op.get("body", "").encode("utf-8")
        return self.serve_torrent(op["path"], op["name"], content,
                                  int(op.get("piece_length", 16384)))

    def serve_torrent(self, path, name, content, piece):
        if "/" in name or name in ("", ".", ".."):
            return {"ok": False, "error": "name must be one plain file name"}
        pieces = b"".join(hashlib.sha1(content[i:i + piece]).digest()
                          for i in range(0, max(len(content), 1), piece))
        seed_path = "/games/files/" + quote(name)
        info = {"length": len(content), "name": name, "piece length": piece, "pieces": pieces}
        torrent = bencode({"info": info, "created by": "local portal",
                           "url-list": "http://%s%s" % (self.host("download"), seed_path)})
        with self.lock:
            self.files[("download", seed_path)] = {"body": content}
            self.files[("download", path)] = {"body": torrent}
        return {"ok": True, "info_hash": hashlib.sha1(bencode(info)).hexdigest(),
                "web_seed": "http://%s%s" % (self.host("download"), seed_path)}

    def add_game_archives(self, program):
        """Every demo game as a zip of its setup script and the game program, served as a
        torrent at the pages' download address with the archive as its web seed."""
        with open(program, "rb") as f:
            binary = f.read()
        with self.lock:
            games = [dict(g) for g in self.games.values()]
        for game in games:
            uuid = game["uuid"]
            colour = "#2f6fdd"
            try:
                with open(os.path.join(STATIC_DIR, "covers", uuid + ".svg"),
                          encoding="utf-8") as f:
                    found = re.search(r'stop-color="(#[0-9a-fA-F]{6})"', f.read())
                if found:
                    colour = found.group(1)
            except OSError:
                pass
            ini = "key=%s\nname=%s\ncolour=%s\n" % (uuid, game.get("name_cn", uuid), colour)
            files = [(game.get("install_name") or "setup.sh", GAME_SETUP.encode(), 0o755),
                     (game.get("exe_name", "bin/game").replace("\\", "/"), binary, 0o755),
                     ("bin/game.ini", ini.encode("utf-8"), 0o644)]
            buffer = io.BytesIO()
            with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
                for name, data, mode in files:
                    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
                    info.create_system = 3  # unix: the mode below is kept on extraction
                    info.external_attr = (0o100000 | mode) << 16
                    info.compress_type = zipfile.ZIP_DEFLATED
                    archive.writestr(info, data)
            self.serve_torrent("/games/%s.torrent" % uuid, game.get("zip_name", uuid + ".zip"),
                               buffer.getvalue(), 262144)

    def addresses(self):
        out = {"ready": True}
        for name in WEB_SERVERS:
            out[SETTING_OF[name]] = "%s:%d" % (HOST, self.boxes[name].port)
        out.update({"control": "%s:%d" % (HOST, self.boxes["control"].port),
                    "ca_file": self.crypto.ca, "setup_signer": SIGNER_CN,
                    "mail_domain": self.mail_domain, "support_email": "support@" + self.mail_domain,
                    "log": self.log_path, "state_dir": self.state_dir,
                    "setup_marker": self.setup_marker, "pid": os.getpid()})
        return out

    def settings_values(self, extra):
        values = {SETTING_OF[n]: "%s:%d" % (HOST, self.boxes[n].port) for n in WEB_SERVERS}
        values.update({"mail_domain": self.mail_domain,
                       "support_email": "support@" + self.mail_domain,
                       "ca_file": self.crypto.ca, "setup_signer": SIGNER_CN})
        if self.args.im_server:
            values["im_server"] = self.args.im_server
        for item in self.args.setting or []:
            name, _, value = item.partition("=")
            values[name] = value
        values.update(extra or {})
        return values

    def host(self, server):
        return "%s:%d" % (HOST, self.boxes[server].port)

    def frame_ancestors(self):
        """The pages' framing rule: only the portal's own pages may hold them in a frame."""
        own = ["%s://%s" % ("https" if name in HTTPS_SERVERS else "http", self.host(name))
               for name in WEB_SERVERS]
        return "frame-ancestors 'self' " + " ".join(own)

    # -- control
    def control(self, op):
        kind = op.get("op")
        if kind == "script":
            key = (op["server"], op["endpoint"], op.get("user"))
            with self.lock:
                self.scripts[key].extend(dict(r) for r in op.get("replies", []))
            return {"ok": True}
        if kind == "clear_scripts":
            with self.lock:
                self.scripts.clear()
            return {"ok": True}
        if kind == "mode":
            server, mode = op["server"], op["mode"]
            box = self.boxes[server]
            if mode == "down":
                box.down()
            elif mode == "up":
                box.up()
            else:
                with self.lock:
                    self.modes[server] = {"mode": mode, "delay": float(op.get("delay", 0)),
                                          "rate": op.get("rate")}
            return {"ok": True}
        if kind == "release":
            event, self.release_event = self.release_event, threading.Event()
            event.set()
            return {"ok": True}
        if kind == "user":
            return self.add_user(op)
        if kind == "session":
            if op["user"] not in self.users:
                return {"ok": False, "error": "no such user"}
            return {"ok": True, "sid": self.new_session(op["user"])}
        if kind in ("kick", "expire"):
            with self.lock:
                for sid, session in self.sessions.items():
                    if session["user"] == op.get("user") or sid == op.get("sid"):
                        session["state"] = "repeat" if kind == "kick" else "expired"
            return {"ok": True}
        if kind == "game":
            with self.lock:
                self.games[op["game"]["uuid"]] = dict(op["game"])
            return {"ok": True}
        if kind == "set":
            with self.lock:
                for name in ("version", "categories", "pcconfig", "auto_commands",
                             "page_polling"):
                    if name in op:
                        setattr(self, name, op[name])
            return {"ok": True}
        if kind == "file":
            if "source" in op:
                item = {"source": op["source"]}
            elif "body_b64" in op:
                item = {"body": base64.b64decode(op["body_b64"])}
            else:
                item = {"body": op.get("body", "").encode("utf-8")}
            with self.lock:
                self.files[(op.get("server", "download"), op["path"])] = item
            return {"ok": True}
        if kind == "torrent":
            return self.add_torrent(op)
        if kind == "setup":
            return self.build_setup(op)
        if kind == "sign":
            with open(op["in"], "rb") as f:
                signed = self.crypto.sign(f.read(), op.get("signer", "portal"))
            with open(op["out"], "wb") as f:
                f.write(signed)
            return {"ok": True}
        if kind == "next":
            with self.lock:
                self.next_id += 1
                action = dict(op["action"])
                action["id"] = self.next_id
                self.next_actions[op.get("page", "*")].append(action)
            return {"ok": True, "id": action["id"]}
        if kind == "log":
            with self.lock:
                return {"ok": True, "entries": self.entries[int(op.get("since", 0)):]}
        if kind == "wait":
            return self.wait_entries(op.get("match", {}), int(op.get("count", 1)),
                                     op.get("timeout", 5), int(op.get("since", 0)))
        if kind == "settings":
            write_settings(op["registry"], self.settings_values(op.get("extra")))
            return {"ok": True}
        if kind == "addresses":
            return self.addresses()
        if kind == "stop":
            self.stop_event.set()
            return {"ok": True}
        return {"ok": False, "error": "unknown operation"}


# ---------------------------------------------------------------- pages

PORTAL_DIR = os.path.dirname(os.path.abspath(__file__))
PAGES_DIR = os.path.join(PORTAL_DIR, "pages")
STATIC_DIR = os.path.join(PAGES_DIR, "static")
STATIC_TYPES = {".css": "text/css; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                ".svg": "image/svg+xml", ".png": "image/png"}
CATEGORY_OF_GAME_PAGE = {"1": "动作", "2": "角色扮演", "5": "策略"}


def js_literal(value):
    """A JavaScript literal for a <script> element: no '<' reaches the HTML parser, so no
    text of a value ("</script>", "<!--<script>") can end or bend the element."""
    return json.dumps(value, ensure_ascii=True).replace("<", "\\u003c")


def template(name):
    with open(os.path.join(PAGES_DIR, name), encoding="utf-8") as f:
        return f.read()


def fill(text, values):
    """{{{name}}} takes the value as it is, {{name}} HTML-escaped; a missing name is empty."""
    def value(match):
        if match.group(1):
            return str(values.get(match.group(1), ""))
        return html.escape(str(values.get(match.group(2), "")), quote=True)
    # One pass: what a value brings in is never read as a placeholder.
    return re.sub(r"\{\{\{\s*(\w+)\s*\}\}\}|\{\{\s*(\w+)\s*\}\}", value, text)


def fill_file(name, values):
    return fill(template(name), values)


def price_text(fen):
    return "¥%.2f" % (fen / 100.0) if fen else "免费"


def render_page(portal, server, page, title, name=None, values=None, game=None, on_load=(),
                commands=None, extra=None, user=None, compact=False):
    """A page from its template under pages/, inside the common layout. In test mode the
    page also carries the test script and a panel with a link per client:// command."""
    values = dict(values or {})
    extra = extra or {}
    hosts = {"store": portal.host("store"), "user": portal.host("user_web"),
             "main": portal.host("main_web"), "download": portal.host("download"),
             "passport_web": portal.host("passport_web")}
    with portal.lock:
        catalogue = {uuid: {"name": g.get("name_cn", uuid),
                            "line": g.get("store", {}).get("line", ""),
                            "price": g.get("store", {}).get("price", 0),
                            "category": g.get("store", {}).get("category", "")}
                     for uuid, g in portal.games.items()}
        nick = portal.users.get(user, {}).get("nick", user) if user else ""
        installed = sorted(portal.installed.get(user, ())) if user else []
    data = {"page": page, "server": server, "test": portal.test_mode,
            "poll": portal.test_mode and portal.page_polling, "game": game or "",
            "hosts": hosts, "user": user or "", "games": catalogue,
            "list": values.pop("list", []), "onLoad": list(on_load), "installed": installed}
    for key, value in hosts.items():
        values.setdefault(key, value)
    values.setdefault("game", game or "")
    values.setdefault("user", user or "")
    values.setdefault("search", "")
    body = fill_file(name, values) if name else ""
    if user:
        who = '<a href="http://%s/user/my.do" id="nav-my">%s</a>' % (
            hosts["user"], html.escape(nick))
    else:
        who = '<a href="#" id="nav-login" data-command="client://need-login/">登录</a>'
    test_script = test_panel = ""
    if portal.test_mode:
        script = (template("test.js").replace("PAGE_NAME", js_literal(page))
                  .replace("FUNCTIONS", js_literal(PAGE_FUNCTIONS))
                  .replace("ON_LOAD", js_literal(list(on_load) if portal.auto_commands else [])))
        test_script = "<script>%s</script>" % script
        links = []
        arguments = {"game": game or "g1001",
                     "download": "http://%s/games/%s.torrent?uuid=%s" % (
                         hosts["download"], game or "g1001", game or "g1001"),
                     "main": hosts["main"], "user": hosts["user"]}
        arguments.update(extra)
        for command, arg in (commands if commands is not None else CLIENT_COMMANDS):
            url = "client://%s/%s" % (command, arg.format(**arguments))
            links.append('<li><a id="cmd-%s" href="%s">%s</a></li>' % (
                command, html.escape(url, quote=True), html.escape(command)))
        state = "".join('<div>%s: <span id="last-%s"></span></div>' % (f, f)
                        for f in PAGE_FUNCTIONS)
        test_panel = ('<section class="test-panel"><ul class="commands">%s</ul>'
                      '<div id="state">%s</div><div id="calls"></div></section>') % (
            "".join(links), state)
    if portal.test_mode:
        # Tests time page loads against the programs' events: no file of the page's own
        # arrives after it.
        with open(os.path.join(STATIC_DIR, "portal.css"), encoding="utf-8") as f:
            style = "<style>%s</style>" % f.read()
        with open(os.path.join(STATIC_DIR, "portal.js"), encoding="utf-8") as f:
            own_script = "<script>%s</script>" % f.read()
    else:
        style = '<link rel="stylesheet" href="/static/portal.css">'
        own_script = '<script src="/static/portal.js"></script>'
    layout = {"title": title, "page": page, "server": server, "body": body,
              "style": style, "script": own_script,
              "portal_json": js_literal(data), "test_script": test_script,
              "test_panel": test_panel, "body_class": "compact" if compact else "",
              "header": "" if compact else fill_file("header.html", dict(values, who=who)),
              "footer": "" if compact else fill_file("footer.html", values)}
    return fill_file("layout.html", layout).encode("utf-8")


# ---------------------------------------------------------------- request handling

class Reply:
    def __init__(self, status=200, body=b"", content_type="text/plain; charset=utf-8",
                 headers=None, cookies=None, file=False):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = headers or {}
        self.cookies = cookies or []
        self.file = file


def json_reply(value, status=200):
    return Reply(status, json.dumps(value, ensure_ascii=False).encode("utf-8"),
                 "application/json; charset=utf-8")


def html_reply(body, cookies=None):
    return Reply(200, body, "text/html; charset=utf-8", cookies=cookies)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "LocalPortal/1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    @property
    def portal(self):
        return self.server.portal

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def cookies(self):
        out = {}
        for header in self.headers.get_all("Cookie") or []:
            for part in header.split(";"):
                name, sep, value = part.strip().partition("=")
                if sep:
                    out[name] = value
        return out

    def dispatch(self):
        server = self.server.name
        body = self.read_body()
        url = urlsplit(self.path)
        self.url_path = url.path
        self.query = url.query
        self.args = dict(parse_qsl(url.query, keep_blank_values=True))
        self.body = body
        self.cookie_map = self.cookies()
        if server == "control":
            return self.control()
        if url.path == "/__next":
            return self.send_next()
        if url.path.startswith("/static/") and server != "download":
            return self.send_static(url.path[len("/static/"):])
        if url.path == "/__call":
            return self.page_call()
        self.push = None
        endpoint, users = self.identify(server)
        self.portal.record({
            "kind": "request", "server": server, "method": self.command, "path": url.path,
            "query": url.query, "args": self.args, "body": body.decode("latin-1"),
            "cookies": self.cookie_map, "user": users[0] if users else None,
            "endpoint": endpoint, "push": self.push,
            "headers": {k: v for k, v in self.headers.items()
                        if k.lower() in ("user-agent", "range", "if-range", "content-type", "host")}})
        with self.portal.lock:
            mode = dict(self.portal.modes.get(server, {}))
        if mode.get("mode") == "stall":
            return self.hold_and_close()
        options = {}
        if mode.get("mode") == "slow":
            options = {"delay": mode.get("delay", 0), "rate": mode.get("rate")}
        script = self.portal.take_reply(server, [endpoint, url.path], users)
        if script is not None:
            options.update(script)
            if script.get("action") == "close":
                return self.drop()
            if script.get("action") == "stall":
                return self.hold_and_close()
        reply = None
        if script is not None and any(k in script for k in ("json", "body", "body_b64",
                                                            "status")):
            reply = self.scripted(script)
        if reply is None or (reply.file and not reply.body):
            default = self.default_reply(server)
            if reply is None:
                reply = default
            else:
                reply.body, reply.file = default.body, default.file
        self.deliver(reply, options)

    def identify(self, server):
        """The endpoint name used by scripts and the request's users (name, sid)."""
        users = []
        endpoint = self.url_path

        def add_sid(sid):
            name, _ = self.portal.session_user(sid)
            if name:
                users.append(name)
            if sid:
                users.append(sid)
        if server == "api" and self.url_path == "/api/pull.do":
            endpoint = self.args.get("cmd", "")
            add_sid(self.args.get("sid"))
        elif server == "api" and self.url_path == "/api/push.do":
            raw = self.body.decode("latin-1")
            if raw.startswith("json="):
                try:
                    envelope = json.loads(raw[5:])
                    if isinstance(envelope, dict):
                        self.push = push_text(envelope)
                except ValueError:
                    self.push = None
            if self.push:
                endpoint = self.push.get("cmd", "")
                data = self.push.get("data") if isinstance(self.push.get("data"), dict) else {}
                add_sid(data.get("sid"))
                if endpoint == "login":
                    token = data.get("ppinfOrvek")
                    with self.portal.lock:
                        name = self.portal.tokens.get(token, {}).get("user")
                    if name:
                        users.append(name)
        elif server == "passport" and self.url_path == "/sso/gettoken":
            users.append(self.args.get("username", "").partition("@")[0])
        else:
            add_sid(self.cookie_map.get("sid") or self.args.get("ssid"))
        return endpoint, [u for u in users if u]

    def scripted(self, script):
        if "json" in script:
            body, ctype = json.dumps(script["json"], ensure_ascii=False).encode("utf-8"), \
                "application/json; charset=utf-8"
        elif "body_b64" in script:
            body, ctype = base64.b64decode(script["body_b64"]), "application/octet-stream"
        elif "body" in script:
            body, ctype = script["body"].encode("utf-8"), "text/plain; charset=utf-8"
        else:
            body, ctype = b"", "application/octet-stream"
        reply = Reply(int(script.get("status", 200)), body, script.get("content_type", ctype),
                      headers=script.get("headers"))
        # A status-only reply for a served file keeps the file's bytes.
        reply.file = "json" not in script and "body" not in script and "body_b64" not in script
        return reply

    # -- delivery
    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def hold_and_close(self):
        self.portal.hold()
        self.drop()

    def deliver(self, reply, options):
        body = reply.body
        status = reply.status
        headers = dict(reply.headers)
        if reply.file:
            headers.setdefault("Accept-Ranges", "bytes")
            range_header = self.headers.get("Range")
            if status == 200 and range_header and not options.get("ignore_range"):
                match = re.fullmatch(r"bytes=(\d+)-(\d*)", range_header.strip())
                if match:
                    start = int(match.group(1))
                    end = int(match.group(2)) if match.group(2) else len(body) - 1
                    if start >= len(body):
                        status, body = 416, b"requested range not satisfiable"
                        headers["Content-Range"] = "bytes */%d" % len(reply.body)
                    else:
                        end = min(end, len(body) - 1)
                        status = 206
                        headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, len(body))
                        body = body[start:end + 1]
        if options.get("delay"):
            time.sleep(min(float(options["delay"]), 60.0))
        if reply.content_type.startswith("text/html"):
            headers.setdefault("Content-Security-Policy", self.portal.frame_ancestors())
        self.send_response(status)
        self.send_header("Content-Type", reply.content_type)
        for name, value in headers.items():
            self.send_header(name, value)
        for cookie in reply.cookies:
            self.send_header("Set-Cookie", cookie)
        closing = False
        if options.get("no_length"):
            closing = True
        elif options.get("length") is not None:
            self.send_header("Content-Length", str(int(options["length"])))
            closing = True
        else:
            self.send_header("Content-Length", str(len(body)))
        if closing or options.get("drop_after") is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command == "HEAD":
            return
        try:
            if options.get("drop_after") is not None:
                self.write_body(body[:int(options["drop_after"])], options.get("rate"))
                return self.drop()
            if options.get("stall_after") is not None:
                self.write_body(body[:int(options["stall_after"])], options.get("rate"))
                return self.hold_and_close()
            self.write_body(body, options.get("rate"))
        except OSError:
            self.close_connection = True
            return
        if closing:
            self.drop()

    def write_body(self, body, rate):
        if not rate:
            self.wfile.write(body)
            self.wfile.flush()
            return
        rate = max(1, int(rate))
        step = max(1, rate // 10)
        for at in range(0, len(body), step):
            self.wfile.write(body[at:at + step])
            self.wfile.flush()
            time.sleep(step / rate)

    # -- internal page addresses
    def send_next(self):
        page = self.args.get("page", "")
        action = None
        with self.portal.lock:
            for key in (page, "*"):
                if self.portal.next_actions.get(key):
                    action = self.portal.next_actions[key].popleft()
                    break
        self.deliver(json_reply({"action": action}), {})

    def send_static(self, name):
        """A file of pages/static: the pages' style, script and pictures."""
        parts = name.split("/")
        path = None
        if all(p not in ("", ".", "..") and re.fullmatch(r"[A-Za-z0-9_.-]+", p) for p in parts):
            path = os.path.join(STATIC_DIR, *parts)
        kind = STATIC_TYPES.get(os.path.splitext(name)[1])
        try:
            if path is None or kind is None:
                raise OSError("not served")
            with open(path, "rb") as f:
                body = f.read()
        except OSError:
            return self.deliver(Reply(404, b"not found"), {})
        self.deliver(Reply(200, body, kind, headers={"Cache-Control": "max-age=3600"}), {})

    def page_user(self):
        """The signed-in user of a page request (its "sid" cookie), or None."""
        name, state = self.portal.session_user(self.cookie_map.get("sid", ""))
        return name if state == "ok" else None

    def page(self, server, page, title, name=None, values=None, **kwargs):
        kwargs.setdefault("user", self.page_user())
        return html_reply(render_page(self.portal, server, page, title, name, values, **kwargs))

    def page_call(self):
        try:
            call = json.loads(self.body.decode("utf-8"))
        except ValueError:
            call = {}
        if isinstance(call, dict):
            self.portal.record({"kind": "call", "server": self.server.name,
                                "page": call.get("page"), "fn": call.get("fn"),
                                "args": call.get("args"), "n": call.get("n"),
                                "url": call.get("url")})
        self.deliver(Reply(200, b""), {})

    def control(self):
        if self.url_path == "/log":
            reply = self.portal.control({"op": "log", "since": self.args.get("since", 0)})
        else:
            try:
                op = json.loads(self.body.decode("utf-8"))
                reply = self.portal.control(op)
            except Exception as error:  # a bad operation is the test's fault; report it
                reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
        self.deliver(json_reply(reply), {})

    # -- default answers
    def default_reply(self, server):
        # Files added with "file" for a server other than download come first.
        if server != "download":
            with self.portal.lock:
                item = self.portal.files.get((server, self.url_path))
            if item is not None:
                return self.file_reply(item)
        # The check-in is asked by whichever of the portal's pages the client shows.
        if server in ("store", "user_web", "main_web", "passport_web") and \
                self.url_path == "/user/attend" and self.command == "POST":
            return self.attend()
        reply = getattr(self, "serve_" + server)()
        return reply if reply is not None else Reply(404, b"not found")

    def serve_passport(self):
        p = self.portal
        if self.url_path == "/sso/gettoken":
            account, _, domain = self.args.get("username", "").partition("@")
            with p.lock:
                user = p.users.get(account)
                if domain != p.mail_domain:
                    return json_reply({"status": 3, "msg": "bad passport format"})
                if user is None:
                    return json_reply({"status": 6, "msg": "no such user"})
                if user["banned"]:
                    return json_reply({"status": 2, "msg": "banned"})
                digest = hashlib.md5(user["password"].encode("utf-8")).hexdigest()
                if self.args.get("password") != digest:
                    return json_reply({"status": 7, "msg": "wrong password"})
                values = {k: secrets.token_hex(8) for k in
                          ("ppinfOrvek", "pprdigOrvek", "ppmdigOrvek")}
                p.tokens[values["ppinfOrvek"]] = {"user": account, "values": values}
                return json_reply({"status": user["status"], "msg": "ok", "data": values})
        if self.url_path == "/find":
            return self.page("passport", "find", "找回密码", "find.html", commands=[],
                             compact=True)
        return None

    def serve_api(self):
        p = self.portal
        if self.url_path == "/api/push.do":
            return self.api_push()
        if self.url_path == "/api/pull.do":
            return self.api_pull()
        if self.url_path == "/" and self.command == "GET":
            p.note_play(urlsplit(self.path).query)
            return Reply(200, b"ok")
        if self.url_path == "/user/register.do":
            if self.command == "POST":
                form = dict(parse_qsl(self.body.decode("utf-8", "replace")))
                name = form.get("name", "")
                if not re.fullmatch(r"[A-Za-z][A-Za-z0-9_]{0,31}", name) or name in p.users:
                    return json_reply({"code": 400, "data": {}})
                p.add_user({"name": name, "password": form.get("password", ""), "status": 1})
                return json_reply({"code": 200, "data": {"sid": p.new_session(name)}})
            # Tests register the user carol with the form as it comes.
            values = {"name": "carol", "password": "carol-pass1"} if p.test_mode else {}
            return self.page("api", "register", "注册", "register.html", values,
                             commands=REGISTER_COMMANDS, compact=True,
                             extra={"sid": "", "name": "carol", "password": "carol-pass1"})
        if self.url_path == "/user/activation/check.do":
            ssid = self.args.get("ssid", "")
            name, _ = p.session_user(ssid)
            if self.command == "POST":
                if not name:
                    return json_reply({"code": 401, "data": {}})
                with p.lock:
                    p.users[name]["status"] = 1
                return json_reply({"code": 200, "data": {"name": name}})
            return self.page("api", "activation", "激活", "activation.html",
                             {"name": name or ""}, commands=REGISTER_COMMANDS, compact=True,
                             extra={"sid": ssid, "name": name or "", "password": ""})
        return None

    def api_push(self):
        p = self.portal
        if not self.push or not isinstance(self.push.get("data"), dict):
            return json_reply({"code": 400, "info": "bad request", "data": {}})
        cmd, data = self.push.get("cmd"), self.push["data"]
        if cmd == "login":
            with p.lock:
                grant = p.tokens.get(data.get("ppinfOrvek"))
                ok = grant and all(grant["values"][k] == data.get(k)
                                   for k in ("pprdigOrvek", "ppmdigOrvek"))
            if not ok:
                return json_reply({"code": 500, "info": "bad passport", "data": {}})
            return json_reply({"code": 200, "data": {"sid": p.new_session(grant["user"])}})
        if cmd == "platform_log":
            return json_reply({"code": 200, "data": {}})
        name, state = p.session_user(data.get("sid"))
        if state != "ok":
            return json_reply({"code": 401, "info": "not_login", "data": {}})
        if cmd == "check_device":
            key = (name, data.get("sn", ""))
            with p.lock:
                if data.get("public_key"):
                    p.devices[key] = "dev-" + secrets.token_hex(8)
                    p.save_kept()
                uuid = p.devices.get(key)
            return json_reply({"code": 200, "data": {"uuid": uuid} if uuid else
                               {"need_key": "1"}})
        if cmd == "device_info":
            return json_reply({"code": 200, "data": {}})
        return json_reply({"code": 404, "info": "unknown command", "data": {}})

    def api_pull(self):
        p = self.portal
        cmd = self.args.get("cmd", "")
        name, state = p.session_user(self.args.get("sid"))
        if cmd not in ("ping", "get_game_detail", "downloaded", "get_my_info"):
            return json_reply({"code": 404, "info": "unknown command", "data": {}})
        if state == "repeat":
            return json_reply({"code": 401, "info": "login_repeat", "data": {}})
        if state != "ok":
            return json_reply({"code": 401, "info": "not_login", "data": {}})
        with p.lock:
            user = dict(p.users[name])
            game = p.games.get(self.args.get("uuid", ""))
        if cmd == "ping":
            with p.lock:
                p.player = name
            return json_reply({"code": 200, "info": "ok", "data": {"honor": {
                "level": str(user["level"]), "experience": str(user["experience"]),
                "next_level_experience": str(user["next"])}}})
        if cmd == "get_game_detail":
            if game is None:
                return json_reply({"code": 404, "info": "no such game", "data": {}})
            p.note_installed(name, self.args.get("uuid"))
            return json_reply({"code": 200, "data": {k: v for k, v in game.items()
                                                     if isinstance(v, str)}})
        if cmd == "downloaded":
            p.add_owned(self.args.get("sid"), self.args.get("uuid"))
            return json_reply({"code": 200, "data": {}})
        info = {"user_name": name, "user_nick": user["nick"],
                "user_avatar_2": "http://%s/fileaction/200/200/avatar_%s.jpg" % (
                    p.host("store"), name),
                "user_level": str(user["level"])}
        info.update(user["info"])
        return json_reply({"code": 200, "data": info})

    def serve_store(self):
        p = self.portal
        path = self.url_path
        if path == "/api/version":
            return json_reply({"code": 200, "data": {"version": p.version}})
        if path.startswith("/api/gameDetail/id/"):
            with p.lock:
                game = p.games.get(path[len("/api/gameDetail/id/"):])
            if game is None:
                return json_reply({"flag": 1, "msg": "no such game"})
            return json_reply({"flag": 0, "data": dict(game.get("pc", {}))})
        if path == "/api/pcconfig":
            return json_reply({"flag": 0, "data": p.pcconfig})
        if path == "/api/category":
            return json_reply({"flag": 0, "data": p.categories})
        if path.startswith("/fileaction/"):
            parts = path.split("/")
            name = parts[-1]
            size = 16
            if len(parts) >= 5 and parts[2].isdigit() and parts[3].isdigit():
                size = max(1, min(256, int(parts[2])))
            colour = re.search(r"_c([0-9a-f]{6})\.jpg$", name)
            if colour:
                rgb = bytes.fromhex(colour.group(1))
                return Reply(200, jpeg_image(size, size, (rgb[0], rgb[1], rgb[2])), "image/jpeg")
            if name.lower().endswith(".png"):
                return Reply(200, png_image(size, size, colour_of(name)), "image/png")
            return Reply(200, jpeg_image(size, size, colour_of(name)), "image/jpeg")
        if path == "/cart/add":
            ids = [i for i in self.cookie_map.get("nets_cart_ids", "").replace(
                "%2C", ",").split(",") if i]
            # A game is in the cart once.
            if self.args.get("id", "0") not in ids:
                ids.append(self.args.get("id", "0"))
            value = quote(",".join(ids) + ",", safe="")
            return Reply(200, json.dumps({"count": len(ids)}).encode(), "application/json",
                         cookies=["nets_cart_ids=%s; Path=/" % value])
        if path == "/cart/clear":
            return Reply(200, b"{}", "application/json",
                         cookies=["nets_cart_ids=; Path=/; Max-Age=0"])
        if path == "/cart/checkout" and self.command == "POST":
            return self.checkout()
        return self.store_page(path)

    def attend(self):
        """The daily check-in: 5 experience once a day; the ping's honor carries it to the
        client's level bar."""
        p = self.portal
        user = self.page_user()
        if user is None:
            return json_reply({"code": 401, "data": {}})
        today = time.strftime("%Y-%m-%d")
        with p.lock:
            record = p.users[user]
            added = 0
            if record.get("attended") != today:
                record["attended"] = today
                added = ATTEND_EXPERIENCE
                record["experience"] += added
                while record["next"] > 0 and record["experience"] >= record["next"]:
                    record["experience"] -= record["next"]
                    record["level"] += 1
                p.save_kept()
            honor = {k: record[k] for k in ("level", "experience", "next")}
        return json_reply({"code": 200, "data": dict(honor, added=added)})

    # -- the store's pages
    def cart_ids(self):
        return [i for i in self.cookie_map.get("nets_cart_ids", "").replace("%2C", ",").split(",")
                if i]

    def category_tabs(self, on=None):
        with self.portal.lock:
            categories = list(self.portal.categories)
        tabs = ['<a href="/game/list/sort/view" id="tab-all" class="%s">全部</a>' % (
            "on" if on is None else "")]
        for c in categories:
            tabs.append('<a href="/game/list/category/%s" id="tab-%s" class="%s">%s</a>' % (
                quote(str(c.get("id", ""))), html.escape(str(c.get("id", ""))),
                "on" if on == str(c.get("id")) else "", html.escape(str(c.get("name", "")))))
        return "".join(tabs)

    def store_page(self, path):
        p = self.portal
        with p.lock:
            games = collections.OrderedDict(p.games)
            names = {str(c.get("id")): c.get("name", "") for c in p.categories}
        store_of = lambda g: g.get("store", {})
        every = list(games)
        common = {"category_tabs": self.category_tabs(), "card_template": template("card.html")}
        if path == "/":
            hero = games.get("g1001") or next(iter(games.values()), None)
            values = dict(common, list=every)
            if hero:
                values.update({"hero_id": hero["uuid"], "hero_name": hero.get("name_cn", ""),
                               "hero_text": store_of(hero).get("text", "")})
            return self.page("store", "store", "Brightvale 游戏商城", "store.html", values)
        if path.startswith("/game/show/id/"):
            # The game is one of the store's own: the address only picks it.
            game = path[len("/game/show/id/"):]
            if game not in games:
                reply = self.page("store", "store", "Brightvale 游戏商城", "store.html",
                                  dict(common, list=[]))
                reply.status = 404
                return reply
            g = games[game]
            values = {"name": g.get("name_cn", game), "line": store_of(g).get("line", ""),
                      "text": store_of(g).get("text", ""), "maker": store_of(g).get("maker", ""),
                      "category": names.get(store_of(g).get("category"), "游戏"),
                      "price": price_text(store_of(g).get("price", 0)),
                      "price_class": "" if store_of(g).get("price") else "free"}
            values.update(g.get("pc", {}))
            return self.page("store", "game", "%s - Brightvale 游戏商城" % values["name"],
                             "game.html", values, game=game,
                             on_load=["client://show-game/" + game,
                                      "client://check-game-status/" + game])
        if path.startswith("/game/list/"):
            words = path[len("/game/list/"):].split("/")
            if words[:1] == ["category"] and len(words) > 1:
                category = words[1]
                ids = [u for u in every if store_of(games[u]).get("category") == category]
                values = dict(common, heading=names.get(category, "分类"), list=ids,
                              category_tabs=self.category_tabs(category))
            elif words[:2] == ["status", "recommend"]:
                ids = [u for u in every if not store_of(games[u]).get("price")] + \
                      [u for u in every if store_of(games[u]).get("price")]
                values = dict(common, heading="推荐游戏", list=ids[:6])
            else:
                values = dict(common, heading="全部游戏", list=every)
            values["summary"] = "共 %d 款游戏" % len(values["list"])
            return self.page("store", "list", "%s - Brightvale 游戏商城" % values["heading"],
                             "list.html", values)
        if path == "/index/search":
            key = self.args.get("sk", "")
            words = [w for w in key.lower().split() if w]
            ids = [u for u in every if words and all(
                w in (games[u].get("name_cn", "") + store_of(games[u]).get("line", "") +
                      store_of(games[u]).get("maker", "")).lower() for w in words)]
            values = dict(common, heading="搜索结果", list=ids, search=key,
                          summary="“%s” 共找到 %d 款游戏" % (key, len(ids)))
            return self.page("store", "search", "搜索 - Brightvale 游戏商城", "list.html", values)
        if path == "/provider":
            makers = collections.OrderedDict()
            for u in every:
                makers.setdefault(store_of(games[u]).get("maker", ""), []).append(u)
            values = dict(common, heading="游戏厂商", list=every,
                          summary="、".join(m for m in makers if m))
            return self.page("store", "provider", "厂商 - Brightvale 游戏商城", "list.html",
                             values)
        if path == "/cart/show":
            return self.page("store", "cart", "购物车 - Brightvale 游戏商城", "cart.html",
                             {"cart": self.cookie_map.get("nets_cart_ids", ""),
                              "list": [i for i in self.cart_ids() if i in games]})
        return None

    def checkout(self):
        """Turns the cart into an order of the signed-in user; its games join the library."""
        p = self.portal
        user = self.page_user()
        if user is None:
            return json_reply({"code": 401, "data": {}})
        with p.lock:
            ids = [i for i in self.cart_ids() if i in p.games]
            if not ids:
                return json_reply({"code": 400, "data": {}})
            order = {"id": "%s%04d" % (time.strftime("%Y%m%d"), len(p.orders[user]) + 1),
                     "time": time.strftime("%Y-%m-%d %H:%M:%S"), "games": ids,
                     "total": sum(p.games[i].get("store", {}).get("price", 0) for i in ids)}
            p.orders[user].append(order)
            for i in ids:
                if i not in p.owned[user]:
                    p.owned[user].append(i)
        return Reply(200, json.dumps({"code": 200, "data": {"order": order["id"]}}).encode(),
                     "application/json", cookies=["nets_cart_ids=; Path=/; Max-Age=0"])

    # -- the user's pages
    USER_PAGES = {
        "/user/my.do": ("my", "我的账号", "my.html"),
        "/user/game/active.do": ("library", "游戏库", "library.html"),
        "/user/order/list.do": ("orders", "我的订单", "orders.html"),
        "/user/order/coupon.do": ("coupon", "我的优惠券", "coupon.html"),
        "/user/message.do": ("message", "消息中心", "message.html"),
        "/user/game/cd_key_list.do": ("cdkeys", "我的CD-KEY", "cdkeys.html"),
        "/user/order/log_list.do": ("payments", "交易记录", "payments.html"),
        "/user/setting.do": ("settings", "个人资料", "settings.html"),
        "/user/avatar.do": ("avatar", "修改头像", "avatar.html"),
        "/user/register.do": ("register", "注册", "register.html"),
        "/download/list.do": ("download", "下载管理", "download.html"),
    }
    AVATAR_COLOURS = ["2f6fdd", "ff7a2f", "2e9e5b", "8e44ad", "c0392b", "16a085"]

    def avatar_url(self, user):
        p = self.portal
        with p.lock:
            info = dict(p.users.get(user, {}).get("info", {}))
        return info.get("user_avatar_2") or "http://%s/fileaction/200/200/avatar_%s.jpg" % (
            p.host("store"), user)

    def serve_user_web(self):
        p = self.portal
        path = self.url_path
        sid = self.cookie_map.get("sid", "")
        name, state = p.session_user(sid)
        if path == "/user/login.do":
            if self.command == "POST":
                form = dict(parse_qsl(self.body.decode("utf-8", "replace")))
                with p.lock:
                    user = p.users.get(form.get("name", ""))
                    ok = user is not None and user["password"] == form.get("password")
                if not ok:
                    return self.page("user_web", "login", "登录", "login.html",
                                     {"error": '<p class="error" id="error">账号或密码错误</p>'})
                new_sid = p.new_session(user["name"])
                page = self.page("user_web", "logged-in", "已登录", "logged_in.html",
                                 {"sid": new_sid, "nick": user["nick"]}, user=user["name"])
                page.cookies = ["sid=%s; Path=/" % new_sid]
                return page
            ssid = self.args.get("ssid", "")
            ssid_user, ssid_state = p.session_user(ssid)
            if ssid_user and ssid_state == "ok":
                with p.lock:
                    nick = p.users.get(ssid_user, {}).get("nick", ssid_user)
                page = self.page("user_web", "logged-in", "已登录", "logged_in.html",
                                 {"sid": ssid, "nick": nick}, user=ssid_user)
                page.cookies = ["sid=%s; Path=/" % ssid]
                return page
            return self.page("user_web", "login", "登录", "login.html")
        if path == "/user/logout.do":
            page = self.page("user_web", "logout", "已退出", "logout.html", user=None)
            page.cookies = ["sid=; Path=/; Max-Age=0"]
            return page
        if path == "/user/my.do" and state != "ok":
            return Reply(302, b"", headers={"Location": "/user/login.do"})
        if path == "/user/game/installed.do":
            # The games the portal knows are installed, for pages that wait for an install.
            if state != "ok":
                return json_reply({"code": 401, "data": {}})
            with p.lock:
                installed = sorted(p.installed.get(name, ()))
            return json_reply({"code": 200, "data": {"installed": installed}})
        if path not in self.USER_PAGES:
            return None
        user = name if state == "ok" else None
        if self.command == "POST" and user and path == "/user/setting.do":
            form = dict(parse_qsl(self.body.decode("utf-8", "replace")))
            nick = form.get("nick", "").strip()[:16]
            if nick:
                p.add_user({"name": user, "nick": nick})
            return Reply(303, b"", headers={"Location": "/user/setting.do?saved=1"})
        if self.command == "POST" and path == "/user/avatar.do":
            colour = dict(parse_qsl(self.body.decode("utf-8", "replace"))).get("colour", "")
            if not user or colour not in self.AVATAR_COLOURS:
                return json_reply({"code": 400, "data": {}})
            url = "http://%s/fileaction/200/200/avatar_%s_c%s.jpg" % (p.host("store"), user,
                                                                      colour)
            with p.lock:
                p.users[user]["info"]["user_avatar_2"] = url
            return json_reply({"code": 200, "data": {"avatar": url}})
        page, title, name_of_template = self.USER_PAGES[path]
        # The chosen game is one of the portal's own, never text taken from the address.
        game = self.args.get("game_id") or None
        with p.lock:
            if game not in p.games:
                game = None
        on_load = []
        if page == "library":
            on_load = ["client://game-library-process-update/"]
            if game:
                on_load += ["client://show-game/" + game, "client://check-game-status/" + game]
            elif not p.test_mode:
                # The local games come with show-game, also when no game is chosen.
                on_load.append("client://show-game/")
        elif page == "download":
            on_load = ["client://download-ready/"]
            if not p.test_mode:
                on_load.append("client://download-update/")
        elif page == "message":
            on_load = ["client://document-ready/message-history"]
        if page == "register":
            values = {"name": "carol", "password": "carol-pass1"} if p.test_mode else {}
            return self.page("user_web", page, title, "register.html", values, game=game,
                             on_load=on_load, user=user, compact=True)
        inner = fill_file(name_of_template, self.user_values(page, user, game))
        values = {"inner": inner, "on_" + page: "on"}
        return self.page("user_web", page, "%s - Brightvale" % title,
                         "download.html" if page == "download" else "user.html",
                         values, game=game, on_load=on_load, user=user,
                         compact=page == "download")

    def user_values(self, page, user, game):
        """What the user's page shows: account, library, orders, keys."""
        p = self.portal
        with p.lock:
            info = dict(p.users.get(user, {})) if user else {}
            owned = list(p.owned.get(user, [])) if user else []
            installed = set(p.installed.get(user, ())) if user else set()
            orders = [dict(o) for o in p.orders.get(user, [])] if user else []
            games = dict(p.games)
        values = {"store": p.host("store"), "passport_web": p.host("passport_web"),
                  "user": user or "", "nick": info.get("nick", ""),
                  "level": info.get("level", 0), "experience": info.get("experience", 0),
                  "next": info.get("next", 0), "owned_count": len(owned),
                  "order_count": len(orders), "avatar": self.avatar_url(user) if user else "",
                  "saved": "已保存" if self.args.get("saved") else ""}
        nxt = int(info.get("next") or 0)
        values["level_percent"] = max(0, min(100, int(info.get("experience", 0)) * 100 // nxt)) \
            if nxt > 0 else 0
        order_rows = []
        for o in reversed(orders):
            order_rows.append(fill_file("order_row.html", {
                "id": o["id"], "time": o["time"], "total": price_text(o["total"]),
                "names": "、".join(games.get(i, {}).get("name_cn", i) for i in o["games"])}))
        values["orders"] = "".join(order_rows)
        values["orders_empty"] = "hidden" if orders else ""
        paid = [i for o in orders for i in o["games"]]
        values["keys"] = "".join(fill_file("cdkey_row.html", {
            "id": i, "name": games.get(i, {}).get("name_cn", i),
            "key": "-".join(hashlib.md5(("%s/%s" % (user, i)).encode()).hexdigest()[k:k + 5]
                            for k in (0, 5, 10, 15)).upper()}) for i in dict.fromkeys(paid))
        values["keys_empty"] = "hidden" if paid else ""
        values["owned"] = "".join(fill_file("library_row.html", {
            "id": i, "name": games.get(i, {}).get("name_cn", i),
            "on": "on" if i == game else "", "installed": "1" if i in installed else "",
            "state": "已安装" if i in installed else ""}) for i in owned)
        values["owned_empty"] = "hidden" if owned else ""
        if game:
            g = games.get(game, {})
            values["detail"] = fill_file("library_detail.html", {
                "game": game, "name": g.get("name_cn", game), "store": p.host("store"),
                "line": g.get("store", {}).get("line", ""),
                "play": p.play_text(user, game) if user else ""})
        else:
            values["detail"] = template("library_none.html")
        values["choices"] = "".join(
            '<button type="button" id="avatar-%s" data-colour="%s" style="background: #%s">'
            '</button>' % (c, c, c) for c in self.AVATAR_COLOURS)
        return values

    def serve_main_web(self):
        if self.url_path in ("/", "/faq.php"):
            page = "main" if self.url_path == "/" else "faq"
            return self.page("main_web", page, "Brightvale 游戏门户" if page == "main" else
                             "帮助中心", page + ".html")
        return None

    def serve_passport_web(self):
        if self.url_path == "/":
            return self.page("passport_web", "account", "账号安全", "account.html", commands=[])
        return None

    def serve_download(self):
        p = self.portal
        if self.url_path == MANIFEST_PATH:
            data = p.setup_bytes
            return json_reply({"version": p.version, "setup": SETUP_PATH, "size": len(data),
                               "sha256": hashlib.sha256(data).hexdigest(),
                               "signer": SIGNER_CN})
        with p.lock:
            item = p.files.get(("download", self.url_path))
        if item is None:
            return None
        if self.url_path.startswith("/games/") and self.url_path.endswith(".torrent"):
            p.add_owned(self.args.get("sid"), self.args.get("uuid"))
        return self.file_reply(item)

    def file_reply(self, item):
        if "source" in item:
            try:
                with open(item["source"], "rb") as f:
                    body = f.read()
            except OSError:
                return Reply(404, b"not found")
        else:
            body = item["body"]
        return Reply(200, body, "application/octet-stream", file=True)


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, name, port, portal, tls):
        self.name = name
        self.portal = portal
        self.tls = tls
        super().__init__((HOST, port), Handler)

    def finish_request(self, request, client_address):
        if self.tls is None:
            return super().finish_request(request, client_address)
        try:
            request.settimeout(30)
            secure = self.tls.wrap_socket(request, server_side=True)
            secure.settimeout(None)
        except (OSError, ssl.SSLError):
            return None
        try:
            return super().finish_request(secure, client_address)
        finally:
            try:
                secure.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass


class ServerBox:
    """One server; "down" closes its port, "up" listens again on the same port."""

    def __init__(self, name, portal, tls, port=0):
        self.name = name
        self.portal = portal
        self.tls = tls
        self.port = port
        self.server = None
        self.lock = threading.Lock()
        try:
            self.up()
        except OSError:
            if not port:
                raise
            self.port = 0  # the port of the last run is taken: any free one
            self.up()

    def up(self):
        with self.lock:
            if self.server is not None:
                return
            self.server = Server(self.name, self.port, self.portal, self.tls)
            self.port = self.server.server_address[1]
            threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                             daemon=True).start()

    def down(self):
        with self.lock:
            if self.server is None:
                return
            self.server.shutdown()
            self.server.server_close()
            self.server = None


# ---------------------------------------------------------------- main

def main():
    parser = argparse.ArgumentParser(description="The local portal for tests.")
    parser.add_argument("--registry", help="write the installation settings below this folder")
    parser.add_argument("--setting", action="append", help="one more setting NAME=VALUE")
    parser.add_argument("--state-dir", help="certificates, setup and log (default: temporary)")
    parser.add_argument("--log", help="the request log (default: STATE_DIR/portal.log)")
    parser.add_argument("--lifetime", type=float, default=300)
    parser.add_argument("--version", default="0.4.3.204", help="the store's current version")
    parser.add_argument("--mail-domain", default="qor.test")
    parser.add_argument("--im-server", help="the im_server setting (not served here)")
    parser.add_argument("--test-mode", action="store_true",
                        help="pages report calls, follow queued actions and show raw commands")
    parser.add_argument("--game-program",
                        help="the demo game program: every demo game is served as an archive")
    parser.add_argument("--ignore-stdin", action="store_true",
                        help="run by hand: standard input neither ends nor drives the portal")
    args = parser.parse_args()

    own_state = args.state_dir is None
    state_dir = tempfile.mkdtemp(prefix="qor-portal-") if own_state else args.state_dir
    os.makedirs(state_dir, mode=0o700, exist_ok=True)
    log_path = args.log or os.path.join(state_dir, "portal.log")

    def finish(code=0):
        if own_state:
            shutil.rmtree(state_dir, ignore_errors=True)
        os._exit(code)

    try:
        portal = Portal(args, state_dir, log_path)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(portal.crypto.server, portal.crypto.server_key)
        # Outside the tests the servers keep the ports of the last run in the same state
        # folder where they are free, so the addresses that the programs stored (a download's
        # torrent, for one) still answer after a restart.
        ports_file = None if own_state or args.test_mode else os.path.join(state_dir, "ports.json")
        last_ports = {}
        if ports_file and os.path.exists(ports_file):
            try:
                with open(ports_file) as f:
                    last_ports = {k: int(v) for k, v in json.load(f).items()}
            except (OSError, ValueError, AttributeError):
                last_ports = {}
        for name in WEB_SERVERS + ["control"]:
            portal.boxes[name] = ServerBox(name, portal, tls if name in HTTPS_SERVERS else None,
                                           last_ports.get(name, 0))
        if ports_file:
            with open(ports_file, "w") as f:
                json.dump({name: box.port for name, box in portal.boxes.items()}, f)
        if args.game_program:
            portal.add_game_archives(args.game_program)
        if args.registry:
            write_settings(args.registry, portal.settings_values(None))
    except Exception as error:  # the test reads no ready line and reports the failure
        log_error("start failed: %s" % error)
        finish(1)

    out_lock = threading.Lock()

    def say(value):
        with out_lock:
            sys.stdout.write(json.dumps(value, ensure_ascii=True) + "\n")
            sys.stdout.flush()

    def read_stdin():
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                say(portal.control(json.loads(line)))
            except Exception as error:
                say({"ok": False, "error": "%s: %s" % (type(error).__name__, error)})
        portal.stop_event.set()

    say(portal.addresses())
    if not args.ignore_stdin:
        threading.Thread(target=read_stdin, daemon=True).start()
    portal.stop_event.wait(args.lifetime)
    portal.release_event.set()
    finish(0)


if __name__ == "__main__":
    main()

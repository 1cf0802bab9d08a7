#!/usr/bin/env python3
"""A real XMPP server (prosody) on 127.0.0.1 for the instant-messaging tests.

Everything lives in a fresh temporary folder: a CA and a server certificate for
"localhost" made with openssl, the config, the data folder, the pid file and the
log. The c2s port is chosen before the config is written; s2s and every other
listener are off; TLS is required. Accounts are made with prosodyctl before the
server starts; "admin" (random password) is the server's administrator and sends
the announcements that reach users from the bare domain "localhost".

Prints, in this order:
    CA <path of the CA certificate that signed the server certificate>
    PORT <c2s port>
    READY
then reads commands from standard input, one per line, and answers each with
"OK" or "ERR <reason>":
    announce <body>                      a message from "localhost" to every
                                         online user (the system sender)
    send <user> <password> <to> <body>   a chat message from user@localhost
    hold <user> <password> <resource>    signs in and keeps the session open (a
                                         second login with a session's JID and
                                         resource: prosody ends the older one
                                         with a "conflict" stream error)
    restart                              stops the server and starts it again on
                                         the same port, with the same accounts
Bodies are UTF-8 and run to the end of the line. Each sender waits for a reply
of the server after its message, so the message was routed before "OK".

Stops (server killed, folder removed) when standard input closes or after
--lifetime seconds.

Usage: prosody_peer.py [--account user:password]... [--lifetime seconds]
"""

import argparse
import base64
import ctypes
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape, quoteattr

DOMAIN = "localhost"
NS_STREAM = "http://etherx.jabber.org/streams"
NS_TLS = "urn:ietf:params:xml:ns:xmpp-tls"
NS_SASL = "urn:ietf:params:xml:ns:xmpp-sasl"
NS_BIND = "urn:ietf:params:xml:ns:xmpp-bind"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_ca(folder, name):
    """A CA key and certificate in folder: name.key, name.crt."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-nodes", "-days", "2",
            "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".crt",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return os.path.join(folder, name + ".crt")


def make_server_cert(folder, name, ca, host):
    """A key and certificate for host, signed by CA ca: name.key, name.crt."""
    ext = os.path.join(folder, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % host)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-subj", "/CN=" + host,
            "-keyout", name + ".key", "-out", name + ".csr", cwd=folder)
    openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", name + ".crt", cwd=folder)
    return os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class XmppClient:
    """Just enough of a client: STARTTLS, SASL PLAIN, bind, send, ping."""

    def __init__(self, port, cafile):
        self.port = port
        self.cafile = cafile
        self.sock = None
        self.parser = None
        self.depth = 0
        self.pending = []
        self.next_id = 0

    def _send(self, text):
        self.sock.sendall(text.encode("utf-8"))

    def _open_stream(self):
        self.parser = ET.XMLPullParser(events=("start", "end"))
        self.depth = 0
        self.pending = []
        self._send("<?xml version='1.0'?><stream:stream to='%s' xmlns='jabber:client' "
                   "xmlns:stream='%s' version='1.0'>" % (DOMAIN, NS_STREAM))
        return self._expect("{%s}features" % NS_STREAM)

    def _element(self):
        """The next complete child element of the stream."""
        while not self.pending:
            data = self.sock.recv(65536)
            if not data:
                raise ConnectionError("stream closed")
            self.parser.feed(data)
            for event, element in self.parser.read_events():
                if event == "start":
                    self.depth += 1
                else:
                    self.depth -= 1
                    if self.depth == 1:
                        self.pending.append(element)
        return self.pending.pop(0)

    def _expect(self, tag, match=None):
        while True:
            element = self._element()
            if element.tag == "{%s}error" % NS_STREAM:
                raise ConnectionError("stream error")
            if element.tag == tag and (match is None or match(element)):
                return element
            if element.tag.endswith("failure"):
                raise ConnectionError("refused: " + element.tag)

    def login(self, user, password, resource):
        raw = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.sock = raw
        self._open_stream()
        self._send("<starttls xmlns='%s'/>" % NS_TLS)
        self._expect("{%s}proceed" % NS_TLS)
        context = ssl.create_default_context(cafile=self.cafile)
        self.sock = context.wrap_socket(raw, server_hostname=DOMAIN)
        self._open_stream()
        token = base64.b64encode(("\0%s\0%s" % (user, password)).encode("utf-8")).decode()
        self._send("<auth xmlns='%s' mechanism='PLAIN'>%s</auth>" % (NS_SASL, token))
        self._expect("{%s}success" % NS_SASL)
        self._open_stream()
        self._send("<iq type='set' id='bind'><bind xmlns='%s'><resource>%s</resource></bind></iq>"
                   % (NS_BIND, escape(resource)))
        self._expect("{jabber:client}iq", lambda e: e.get("id") == "bind")

    def roundtrip(self):
        """Waits for the server's answer to a ping, so everything sent before is routed."""
        self.next_id += 1
        ident = "ping%d" % self.next_id
        self._send("<iq type='get' id='%s' to='%s'><ping xmlns='urn:xmpp:ping'/></iq>"
                   % (ident, DOMAIN))
        self._expect("{jabber:client}iq", lambda e: e.get("id") == ident)

    def message(self, to, body, kind="chat"):
        self._send("<message to=%s type='%s'><body>%s</body></message>"
                   % (quoteattr(to), kind, escape(body)))

    def close(self):
        try:
            self._send("</stream:stream>")
            self.sock.close()
        except OSError:
            pass


class ProsodyPeer:
    def __init__(self, accounts, root):
        self.root = root
        self.accounts = dict(accounts)
        self.admin_password = secrets.token_hex(8)
        self.accounts["admin"] = self.admin_password
        self.held = []
        self.process = None

    def start(self):
        ca = make_ca(self.root, "ca")
        cert, key = make_server_cert(self.root, "server", os.path.join(self.root, "ca"), DOMAIN)
        self.cafile = ca
        self.port = free_port()
        data = os.path.join(self.root, "data")
        os.mkdir(data, 0o700)
        self.config = os.path.join(self.root, "prosody.cfg.lua")
        with open(self.config, "w") as f:
            f.write("""
run_as_root = true
pidfile = %(pid)s
data_path = %(data)s
log = { info = %(log)s }
interfaces = { "127.0.0.1" }
c2s_ports = { %(port)d }
s2s_ports = { }
component_ports = { }
http_ports = { }
https_ports = { }
c2s_direct_tls_ports = { }
legacy_ssl_ports = { }
modules_enabled = { "roster", "saslauth", "tls", "disco", "ping", "announce", "posix" }
modules_disabled = { "s2s", "s2s_auth_certs", "offline" }
c2s_require_encryption = true
allow_registration = false
authentication = "internal_hashed"
storage = "internal"
admins = { "admin@%(domain)s" }
ssl = { certificate = %(cert)s, key = %(key)s }
VirtualHost "%(domain)s"
    ssl = { certificate = %(cert)s, key = %(key)s }
""" % {"pid": lua(os.path.join(self.root, "prosody.pid")), "data": lua(data),
                "log": lua(os.path.join(self.root, "prosody.log")), "port": self.port,
                "cert": lua(cert), "key": lua(key), "domain": DOMAIN})
        makers = [subprocess.Popen(["prosodyctl", "--config", self.config, "register", user,
                                    DOMAIN, password],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
                  for user, password in self.accounts.items()]
        for maker in makers:
            if maker.wait(timeout=30) != 0:
                raise RuntimeError("prosodyctl register failed")
        self.run()

    def run(self):
        self.process = subprocess.Popen(["prosody", "--config", self.config, "-F"],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True,
                                        preexec_fn=die_with_parent)
        deadline = time.monotonic() + 20
        while True:
            if self.process.poll() is not None:
                raise RuntimeError("prosody ended at start")
            try:
                # Listening is not yet serving: a whole sign-in tells the server is up.
                self.client("admin", self.admin_password, "probe").close()
                return
            except (OSError, ConnectionError):
                if time.monotonic() > deadline:
                    raise RuntimeError("prosody did not listen")
                time.sleep(0.05)

    def client(self, user, password, resource):
        client = XmppClient(self.port, self.cafile)
        client.login(user, password, resource)
        return client

    def command(self, line):
        word, _, rest = line.partition(" ")
        if word == "announce":
            client = self.client("admin", self.admin_password, "announcer")
            client.message(DOMAIN + "/announce/online", rest, kind="normal")
            client.roundtrip()
            client.close()
        elif word == "send":
            user, password, to, body = rest.split(" ", 3)
            client = self.client(user, password, "sender")
            client.message(to, body)
            client.roundtrip()
            client.close()
        elif word == "restart":
            self.stop()
            self.run()
        elif word == "hold":
            user, password, resource = rest.split(" ", 2)
            self.held.append(self.client(user, password, resource))
        else:
            raise ValueError("unknown command " + word)

    def stop(self):
        for client in self.held:
            client.close()
        self.held = []
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def die_with_parent():
    """The server goes when this peer goes, even when the peer is killed."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def lua(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--account", action="append", default=[])
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="qor-prosody-")
    peer = ProsodyPeer([a.split(":", 1) for a in args.account], root)
    done = threading.Event()

    def finish(*_):
        done.set()

    signal.signal(signal.SIGTERM, finish)
    timer = threading.Timer(args.lifetime, finish)
    timer.daemon = True
    timer.start()

    def serve():
        for line in sys.stdin:
            line = line.rstrip("\n")
            if not line:
                continue
            try:
                peer.command(line)
                print("OK", flush=True)
            except Exception as error:  # the test reads the reason
                print("ERR %s" % error, flush=True)
        done.set()

    try:
        peer.start()
        print("CA %s" % peer.cafile, flush=True)
        print("PORT %d" % peer.port, flush=True)
        print("READY", flush=True)
        threading.Thread(target=serve, daemon=True).start()
        done.wait()
    except Exception as error:
        print("ERR %s" % error, flush=True)
    finally:
        peer.stop()
        shutil.rmtree(root, ignore_errors=True)
        os._exit(0)


if __name__ == "__main__":
    main()

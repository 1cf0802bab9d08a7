#!/usr/bin/env python3
"""An XMPP server on 127.0.0.1 that a client must refuse, for the TLS tests.

--mode notls      offers SASL PLAIN without STARTTLS
--mode untrusted  offers STARTTLS with a certificate for "localhost" from a CA
                  the client is not told to trust
--mode wrongname  offers STARTTLS with a certificate for another host, signed
                  by the CA the client trusts
--mode hangup     agrees to STARTTLS, then answers the TLS hello with a reset
--mode silent     takes the client's stream header and never answers

Prints "CA <path>" (the CA the client should trust) and "PORT <n>", then for
each connection what the client did, one word a line:
    OPEN         the client's stream header arrived
    TLS          the TLS handshake finished
    TLS-FAILED   the client broke off the TLS handshake
    AUTH         the client sent its credentials (a failure of the client)
    CLOSED       the connection ended
Stops when standard input closes or after --lifetime seconds.
"""

import argparse
import os
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from prosody_peer import make_ca, make_server_cert  # noqa: E402

HEADER = ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
          "xmlns:stream='http://etherx.jabber.org/streams' id='fake' from='localhost' "
          "version='1.0'>")
PLAIN = ("<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
         "</mechanisms>")
STARTTLS = "<starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"


def say(word):
    print(word, flush=True)


def wait_for(sock, buffer, marker):
    """Reads until marker arrived; returns the rest after it, or None when closed."""
    while marker not in buffer:
        data = sock.recv(65536)
        if not data:
            return None
        buffer += data
    return buffer[buffer.index(marker) + len(marker):]


def serve(conn, mode, context):
    sock = conn
    try:
        rest = wait_for(sock, b"", b"<stream:stream")
        if rest is None:
            return
        say("OPEN")
        if mode == "silent":
            while sock.recv(65536):
                pass
            return
        if mode == "notls":
            sock.sendall((HEADER + "<stream:features>" + PLAIN + "</stream:features>").encode())
        else:
            sock.sendall((HEADER + "<stream:features>" + STARTTLS + "</stream:features>")
                         .encode())
            if wait_for(sock, rest, b"<starttls") is None:
                return
            sock.sendall(b"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>")
            if mode == "hangup":
                # The client's hello is answered with a reset: its next writes meet a
                # connection that is gone.
                conn.recv(65536)
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            try:
                sock = context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                say("TLS-FAILED")
                return
            say("TLS")
            if wait_for(sock, b"", b"<stream:stream") is None:
                return
            sock.sendall((HEADER + "<stream:features>" + PLAIN + "</stream:features>").encode())
            rest = b""
        if wait_for(sock, rest, b"<auth") is not None:
            say("AUTH")
    except OSError:
        pass
    finally:
        try:
            sock.close()
        except OSError:
            pass
        say("CLOSED")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["notls", "untrusted", "wrongname", "hangup", "silent"], required=True)
    parser.add_argument("--lifetime", type=float, default=60)
    args = parser.parse_args()

    root = tempfile.mkdtemp(prefix="qor-xmppfake-")
    try:
        trusted = make_ca(root, "ca")
        if args.mode == "untrusted":
            make_ca(root, "other")
            cert, key = make_server_cert(root, "server", os.path.join(root, "other"),
                                         "localhost")
        else:
            cert, key = make_server_cert(root, "server", os.path.join(root, "ca"),
                                         "elsewhere.invalid")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)

        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)

        def accept():
            while True:
                conn, _ = listener.accept()
                conn.settimeout(args.lifetime)
                threading.Thread(target=serve, args=(conn, args.mode, context),
                                 daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        say("CA %s" % trusted)
        say("PORT %d" % listener.getsockname()[1])
        done = threading.Event()

        def stop_when_parent_goes():
            sys.stdin.buffer.read()
            done.set()

        threading.Thread(target=stop_when_parent_goes, daemon=True).start()
        done.wait(args.lifetime)
    finally:
        shutil.rmtree(root, ignore_errors=True)
        os._exit(0)


if __name__ == "__main__":
    main()

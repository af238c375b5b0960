#!/usr/bin/env python3
"""A small SMTP peer on loopback for the email script test. No mail server runs here, so
this plays one and records every session, line by line, into session.log.

Listeners (their ports go to ports.json):
  auth    127.0.0.1  offers AUTH PLAIN; accepts user "u@local" with password "secret";
                     refuses recipients that contain "reject" and senders that contain "bad"
  noauth  127.0.0.1  offers no AUTH at all
  remote  127.0.0.2  offers AUTH PLAIN but no STARTTLS, and is not "the local machine"
  tls     127.0.0.2  offers STARTTLS with a self-signed certificate (peer.crt / peer.key),
                     which the client must refuse before it authenticates
Stops after 60 seconds or when killed."""
import base64, json, os, socket, socketserver, ssl, sys, threading, time

LOG = open("session.log", "w", buffering=1)
LOCK = threading.Lock()


def record(role, text):
    with LOCK:
        LOG.write("%s %s\n" % (role, text))


class Handler(socketserver.StreamRequestHandler):
    role = "?"

    def reply(self, text):
        self.wfile.write((text + "\r\n").encode())

    def handle(self):
        role = self.server.role
        record(role, "connect")
        self.reply("220 peer.test ESMTP ready")
        authed = False
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            verb = line.split(" ")[0].upper()
            if verb == "AUTH":
                parts = line.split(" ")
                if len(parts) >= 2 and parts[1].upper() == "PLAIN":
                    if len(parts) >= 3:
                        blob = parts[2]
                    else:
                        self.reply("334 ")
                        blob = self.rfile.readline().decode().strip()
                    fields = base64.b64decode(blob).split(b"\0")
                    record(role, "AUTH PLAIN identity=%r user=%r password=%r" % tuple(f.decode() for f in fields))
                    if fields[1:] == [b"u@local", b"secret"]:
                        authed = True
                        self.reply("235 2.7.0 accepted")
                    else:
                        self.reply("535 5.7.8 bad credentials")
                else:
                    record(role, line)
                    self.reply("504 unsupported mechanism")
                continue
            record(role, line)
            if verb in ("EHLO", "HELO"):
                caps = ["250-peer.test", "250-8BITMIME"]
                if role == "tls":
                    caps.append("250-STARTTLS")
                if role != "noauth":
                    caps.append("250-AUTH PLAIN LOGIN")
                caps.append("250 OK")
                for c in caps:
                    self.reply(c)
            elif verb == "MAIL":
                self.reply("550 sender refused" if "bad" in line else "250 OK")
            elif verb == "RCPT":
                self.reply("550 no such user" if "reject" in line else "250 OK")
            elif verb == "DATA":
                self.reply("354 go ahead")
                data = b""
                while not data.endswith(b"\r\n.\r\n"):
                    chunk = self.rfile.readline()
                    if not chunk:
                        break
                    data += chunk
                record(role, "message %r" % data)
                self.reply("250 OK queued")
            elif verb == "QUIT":
                self.reply("221 bye")
                return
            elif verb == "STARTTLS" and role == "tls":
                self.reply("220 ready for TLS")
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain("peer.crt", "peer.key")
                try:
                    conn = ctx.wrap_socket(self.request, server_side=True)
                except (ssl.SSLError, OSError):
                    return
                self.rfile = conn.makefile("rb")
                self.wfile = conn.makefile("wb", buffering=0)
            elif verb in ("RSET", "NOOP"):
                self.reply("250 OK")
            else:
                self.reply("502 not implemented")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def start(role, host):
    s = Server((host, 0), Handler)
    s.role = role
    threading.Thread(target=s.serve_forever, daemon=True).start()
    return s.server_address[1]


ports = {"auth": start("auth", "127.0.0.1"), "noauth": start("noauth", "127.0.0.1"),
         "remote": start("remote", "127.0.0.2"), "tls": start("tls", "127.0.0.2")}
with open("ports.json.tmp", "w") as f:
    json.dump(ports, f)
os.rename("ports.json.tmp", "ports.json")
time.sleep(60)

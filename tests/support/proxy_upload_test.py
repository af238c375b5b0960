#!/usr/bin/env python3
"""A reverse-proxy route passes request bodies to its backend as they arrive: 8 MiB uploads
with Content-Length and chunked reach the backend whole (size and SHA-256 checked there);
the backend reads the first bytes while the client still holds back the rest; the client
connection serves the next request after a streamed one; a chunked body past the 32 MiB
cap is refused with 413; a script route still sees its body whole.

Usage: proxy_upload_test.py ZARN"""
import hashlib, http.server, json, os, socket, socketserver, subprocess, sys, tempfile, threading, time

zarn = os.path.abspath(sys.argv[1])
FRONT, BACK = 18531, 18532
MIB = 1 << 20

SCRIPT = """
import { HttpServer, ReverseProxy } from "http"
log.config({ level: "fatal" })
const p = new ReverseProxy()
p.upsertServer("http://127.0.0.1:%d", 1)
const s = new HttpServer({ addr: "127.0.0.1:%d" })
s.post("/up", p)
s.put("/up", p)
s.get("/up", p)
s.post("/local", ctx => { ctx.body = "local " + ctx.request.body })
s.start()
""" % (BACK, FRONT)

failures = []

def check(label, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + label + (": " + detail if detail else ""))
    if not ok:
        failures.append(label)

first_bytes = threading.Event()  # the backend has read the first body bytes of a request

class Backend(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def body_parts(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return
                left = size
                while left:
                    part = self.rfile.read(min(left, 65536))
                    if not part:
                        raise ConnectionError("chunk cut short")
                    left -= len(part)
                    yield part
                self.rfile.readline()
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                part = self.rfile.read(min(left, 65536))
                if not part:
                    raise ConnectionError("body cut short")
                left -= len(part)
                yield part

    def answer(self):
        h, n = hashlib.sha256(), 0
        try:
            for part in self.body_parts():
                if n == 0:
                    first_bytes.set()
                h.update(part)
                n += len(part)
        except (ConnectionError, ValueError):
            self.close_connection = True
            return
        out = json.dumps({"method": self.command, "size": n, "sha256": h.hexdigest(),
                          "chunked": "chunked" in self.headers.get("Transfer-Encoding", "")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_POST = do_PUT = do_GET = answer

class ThreadedServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

def connect(port):
    for _ in range(200):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server on %d did not start" % port)

def read_reply(s):
    """Status, headers and body of one reply from s."""
    data = b""
    while b"\r\n\r\n" not in data:
        c = s.recv(65536)
        if not c:
            raise ConnectionError("no reply head: %r" % data)
        data += c
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = {k.lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    if headers.get("transfer-encoding") == "chunked":
        while not body.endswith(b"0\r\n\r\n"):
            c = s.recv(65536)
            if not c:
                break
            body += c
        out = b""
        while True:
            line, body = body.split(b"\r\n", 1)
            size = int(line, 16)
            if size == 0:
                return status, headers, out
            out, body = out + body[:size], body[size + 2:]
    n = int(headers.get("content-length", "0"))
    while len(body) < n:
        c = s.recv(65536)
        if not c:
            break
        body += c
    return status, headers, body[:n]

def payload(size, seed):
    block = hashlib.sha256(seed.encode()).digest() * 2048  # 64 KiB
    return (block * (size // len(block) + 1))[:size]

def chunked(data, piece=100000):
    out = b""
    for i in range(0, len(data), piece):
        part = data[i:i + piece]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"

def upload(s, method, data, use_chunked, hold_back):
    """Sends the request; with hold_back, the last MiB waits until the backend has read the
    first bytes (or 20 s pass). True when the backend saw bytes before the end was sent."""
    framing = b"Transfer-Encoding: chunked" if use_chunked else b"Content-Length: %d" % len(data)
    wire = chunked(data) if use_chunked else data
    first_bytes.clear()
    s.sendall(b"%s /up HTTP/1.1\r\nHost: front\r\n%s\r\n\r\n" % (method.encode(), framing))
    if not hold_back:
        s.sendall(wire)
        return None
    s.sendall(wire[:-MIB])
    early = first_bytes.wait(20)
    s.sendall(wire[-MIB:])
    return early

backend = ThreadedServer(("127.0.0.1", BACK), Backend)
threading.Thread(target=backend.serve_forever, daemon=True).start()

work = tempfile.mkdtemp()
with open(os.path.join(work, "app.zjs"), "w") as f:
    f.write(SCRIPT)
errlog = open(os.path.join(work, "stderr.log"), "w+")
proc = subprocess.Popen([zarn, "app.zjs"], cwd=work, stdout=subprocess.DEVNULL, stderr=errlog)
try:
    data = payload(8 * MIB, "upload")
    want = hashlib.sha256(data).hexdigest()
    for method, use_chunked in (("PUT", False), ("POST", True)):
        label = "%s %s" % (method, "chunked" if use_chunked else "with Content-Length")
        s = connect(FRONT)
        early = upload(s, method, data, use_chunked, hold_back=True)
        status, _, body = read_reply(s)
        got = json.loads(body) if status == 200 else {}
        check(label + " reaches the backend whole",
              status == 200 and got.get("size") == len(data) and got.get("sha256") == want and got.get("method") == method,
              "%d %r" % (status, body[:200]))
        check(label + " is passed on while it arrives", early is True)
        check(label + " keeps its framing", got.get("chunked") == use_chunked, repr(got))
        # The connection serves the next request once the streamed body is over.
        s.sendall(b"GET /up HTTP/1.1\r\nHost: front\r\n\r\n")
        status, _, body = read_reply(s)
        check(label + ": the next request on the connection", status == 200 and json.loads(body).get("size") == 0,
              "%d %r" % (status, body[:200]))
        s.close()

    # A chunked body past the cap: 413, and the backend is not handed a whole body.
    s = connect(FRONT)
    big = payload(33 * MIB, "big")
    def _send_quietly(sock, d):
        try:
            upload(sock, "POST", d, True, hold_back=False)
        except OSError:
            pass
    sender = threading.Thread(target=_send_quietly, args=(s, big), daemon=True)
    sender.start()
    try:
        status, _, _ = read_reply(s)
    except (ConnectionError, OSError) as e:
        status = str(e)
    check("a chunked body past the cap is refused", status == 413, repr(status))
    s.close()

    # A script route still finds its body read whole.
    s = connect(FRONT)
    small = b"0123456789abcdef" * (3 * MIB // 16)
    s.sendall(b"POST /local HTTP/1.1\r\nHost: front\r\nConnection: close\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(small))
    status, headers, body = read_reply(s)
    check("a script route reads its body whole", status == 200 and body == b"local " + small, repr((status, headers, body[:200])))
    s.close()
finally:
    proc.kill()
    proc.wait()
    backend.shutdown()

if proc.returncode not in (0, -9):
    errlog.seek(0)
    check("zarn ended cleanly", False, errlog.read()[-2000:])
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""The HTTP server under hostile clients and concurrent sends: run with a small descriptor
limit, it keeps serving while more connections arrive than it can open, and start() never
returns; a connection that stalls in a TLS handshake, a request head or a request body is
closed after the server's read time-out, and its thread ends; a websocket over TLS that a
timer thread writes to while its reader thread reads keeps every message whole.

Usage: http_server_test.py ZARN"""
import base64, os, resource, socket, ssl, struct, subprocess, sys, tempfile, time

zarn = os.path.abspath(sys.argv[1])
PLAIN, TLS = 18413, 18414
TIMEOUT_MS = 400
WS_COUNT = 300

SCRIPT = """
import { HttpServer } from "http"
log.config({ level: "fatal" })
const tls = new HttpServer({ addr: "127.0.0.1:%d", readTimeout: %d, ssl: { cert: "cert.pem", key: "key.pem" } })
tls.get("/hi", ctx => { ctx.body = "hi" })
tls.ws("/ws", w => {
  let n = 0
  const t = setInterval(() => { if (n < %d) w.send("push " + n++) }, 1)
  w.on("message", (kind, m) => w.send("echo " + m))
  w.on("close", () => clearInterval(t))
})
setTimeout(() => { tls.start(); console.log("tls start returned") }, 1)
const s = new HttpServer({ addr: "127.0.0.1:%d", readTimeout: %d })
s.get("/hi", ctx => { ctx.body = "hi" })
s.post("/hi", ctx => { ctx.body = "posted " + ctx.request.body })
s.start()
console.log("start returned")
""" % (TLS, TIMEOUT_MS, WS_COUNT, PLAIN, TIMEOUT_MS)

failures = []

def check(label, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + label + (": " + detail if detail else ""))
    if not ok:
        failures.append(label)

def connect(port):
    for _ in range(200):
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=10)
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server on %d did not start" % port)

def read_all(s):
    data = b""
    while True:
        c = s.recv(65536)
        if not c:
            return data
        data += c

def get(port=PLAIN):
    s = connect(port)
    s.sendall(b"GET /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    data = read_all(s)
    s.close()
    return data

def closed_within(s, seconds):
    """Seconds until the server closed s, or None when it stayed open."""
    start = time.time()
    s.settimeout(seconds)
    try:
        while True:
            c = s.recv(4096)
            if not c:
                return time.time() - start
    except (socket.timeout, TimeoutError):
        return None
    except OSError:
        return time.time() - start

def wss_exchange():
    """Sends WS_COUNT messages over TLS as fast as it can while the server pushes as many
    from a timer; gives the texts received, in order."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s = ctx.wrap_socket(connect(TLS), server_hostname="localhost")
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (TLS, key)).encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        c = s.recv(4096)
        if not c:
            s.close()
            return ["ended before the upgrade's response"]
        buf += c
    buf = buf.split(b"\r\n\r\n", 1)[1]
    for i in range(WS_COUNT):
        data = ("m%d" % i).encode()
        mask = os.urandom(4)
        s.sendall(bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[j % 4] for j, b in enumerate(data)))
    got = []
    s.settimeout(10)
    try:
        while len(got) < 2 * WS_COUNT:
            while len(buf) < 2 or len(buf) < 2 + (buf[1] & 0x7F):
                c = s.recv(65536)
                if not c:
                    raise EOFError
                buf += c
            n = buf[1] & 0x7F
            got.append(buf[2:2 + n].decode("utf-8", "replace") if buf[0] == 0x81 else "frame %r" % buf[:2])
            buf = buf[2 + n:]
    except (EOFError, OSError) as e:
        got.append("ended: %r" % e)
    s.close()
    return got

def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))

with tempfile.TemporaryDirectory() as d:
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem",
                    "-out", "cert.pem", "-days", "1", "-subj", "/CN=localhost"],
                   cwd=d, check=True, capture_output=True)
    with open(os.path.join(d, "server.zjs"), "w") as f:
        f.write(SCRIPT)

    def limit():
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))

    p = subprocess.Popen([zarn, "server.zjs"], cwd=d, preexec_fn=limit,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        connect(TLS).close()
        first = get()
        check("serves", first.endswith(b"hi"), repr(first[-40:]))
        time.sleep(0.3)
        base = threads(p.pid)

        # Stalls: each is closed after the time-out (0.4 s, watched every 0.1 s).
        cases = [
            ("request head stalled", PLAIN, b"GET /hi HTTP/1.1\r\nHost: x\r\n"),
            ("request body stalled", PLAIN, b"POST /hi HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"),
            ("TLS handshake stalled", TLS, b""),
            ("TLS hello cut short", TLS, b"\x16\x03\x01\x00\xff\x01"),
        ]
        socks = []
        for label, port, data in cases:
            s = connect(port)
            if data:
                s.sendall(data)
            socks.append((label, s))
        for label, s in socks:
            t = closed_within(s, 5)
            check(label + " is closed", t is not None and t < 3, "after %s s" % (None if t is None else round(t, 2)))
            s.close()

        # A head sent one byte at a time still has to arrive within the time-out.
        s = connect(PLAIN)
        start = time.time()
        ended = False
        for b in b"GET /hi HTTP/1.1\r\nHost: x\r\n" * 4:
            try:
                s.sendall(bytes([b]))
            except OSError:
                ended = True
                break
            time.sleep(0.05)
            if time.time() - start > 4:
                break
        if not ended:
            ended = closed_within(s, 2) is not None
        check("trickled head is closed", ended and time.time() - start < 4, "after %.2f s" % (time.time() - start))
        s.close()

        # A body that keeps arriving is not cut off by the time-out.
        s = connect(PLAIN)
        s.sendall(b"POST /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\n")
        for b in b"abcdefgh":
            time.sleep(0.2)
            s.sendall(bytes([b]))
        s.settimeout(5)
        data = read_all(s)
        check("slow but steady body is served", data.endswith(b"posted abcdefgh"), repr(data[-30:]))
        s.close()

        got = wss_exchange()
        echoes = [g for g in got if g.startswith("echo ")]
        pushes = [g for g in got if g.startswith("push ")]
        check("wss echoes whole and in order", echoes == ["echo m%d" % i for i in range(WS_COUNT)],
              str([g for g in got if not g.startswith("push ")][-3:]))
        check("wss pushes whole and in order", pushes == ["push %d" % i for i in range(WS_COUNT)], str(pushes[-3:]))
        check("wss nothing else", len(got) == 2 * WS_COUNT, str([g for g in got if g[:5] not in ("echo ", "push ")][:3]))

        # Closed connections' threads end soon, but a loaded machine may take a while to run them.
        ends = time.time() + 10
        while threads(p.pid) > base and time.time() < ends:
            time.sleep(0.1)
        check("stalled connections' threads end", threads(p.pid) <= base, "%d threads, %d before" % (threads(p.pid), base))

        # More idle connections than descriptors: the listener waits and goes on.
        idle = [connect(PLAIN) for _ in range(90)]
        time.sleep(1)
        check("alive while out of descriptors", p.poll() is None)
        for s in idle:
            s.close()
        time.sleep(0.3)
        served = False
        for _ in range(50):
            try:
                served = get().endswith(b"hi")
            except OSError:
                served = False
            if served:
                break
            time.sleep(0.1)
        check("serves again once descriptors are free", served)
        check("TLS still serves", p.poll() is None)
        check("start() has not returned", p.poll() is None)
    finally:
        p.kill()
        out = p.communicate()[0].decode(errors="replace")
    check("no start() failure printed", "start returned" not in out, out[-300:])

sys.exit(1 if failures else 0)

# Websocket client for websocket.zjs: waits for the server, checks that a foreign Origin is
# refused, exchanges a text and a binary message, holds the server to the protocol's rules
# on connections of their own, and asks the server to close.
import base64, os, socket, struct, sys, time

port = int(sys.argv[1])
out = open(sys.argv[2], "w")

def log(*a):
    out.write(" ".join(str(x) for x in a) + "\n")
    out.flush()

def connect(origin=None):
    for _ in range(100):
        try:
            s = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            time.sleep(0.05)
    key = base64.b64encode(os.urandom(16)).decode()
    req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" \
          "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (port, key)
    if origin:
        req += "Origin: %s\r\n" % origin
    s.sendall((req + "\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head.split(b"\r\n")[0].decode()

def send(s, op, data, fin=True, masked=True):
    mask = os.urandom(4) if masked else b""
    hdr = bytes([(0x80 if fin else 0) | op])
    n = len(data)
    m = 0x80 if masked else 0
    hdr += bytes([m | n]) if n < 126 else bytes([m | 126]) + struct.pack(">H", n)
    s.sendall(hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)) if masked else hdr + data)

def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        c = s.recv(n - len(buf))
        if not c:
            raise EOFError
        buf += c
    return buf

def recv(s):
    h = recv_exact(s, 2)
    n = h[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", recv_exact(s, 2))[0]
    return h[0] & 0x0F, recv_exact(s, n)

s, status = connect("http://other.example")
log("foreign origin:", status)
s.close()
s, status = connect("http://127.0.0.1:%d" % port)
log("same origin:", status)
send(s, 1, b"hello")
log("echo:", recv(s))
send(s, 2, b"\x01\x02\x03")
log("echo:", recv(s))
send(s, 1, b"12")
log("echo:", recv(s))
# Protocol rules, each on a connection of its own: what the client receives until the end.
def frames_until_end(c):
    got = []
    try:
        while True:
            got.append(recv(c))
    except (EOFError, OSError):
        pass
    c.close()
    return got

def case(label, frames):
    c, _ = connect()
    for f in frames:
        send(c, *f)
    send(c, 8, struct.pack(">H", 4000) + b"bye")
    log(label + ":", frames_until_end(c))

case("ping answered, close code echoed", [(9, b"p1"), (1, b"x")])
case("fragments joined", [(1, b"frag", False), (0, b"mented")])
case("invalid UTF-8", [(1, b"ok\xff\xfe")])
case("control frame over 125 bytes", [(9, b"p" * 126)])
case("fragmented control frame", [(9, b"p", False)])
case("unmasked frame", [(1, b"plain", True, False)])
case("continuation without a message", [(0, b"x")])

send(s, 1, b"close")
try:
    log("after close:", recv(s))
except EOFError:
    log("after close: connection ended")

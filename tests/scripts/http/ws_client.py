# Websocket client for websocket.zjs: waits for the server, checks that a foreign Origin is
# refused, then exchanges a text and a binary message and asks the server to close.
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

def send(s, op, data):
    mask = os.urandom(4)
    hdr = bytes([0x80 | op])
    n = len(data)
    hdr += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
    s.sendall(hdr + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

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
send(s, 1, b"close")
try:
    log("after close:", recv(s))
except EOFError:
    log("after close: connection ended")

"""A tiny websocket client over a raw socket (standard library only), for driving the
debugger endpoint in tests."""
import base64
import json
import os
import socket
import struct
import time


class WsClient:
    def __init__(self, host, port, path="/", origin=None, timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        lines = [
            f"GET {path} HTTP/1.1",
            f"Host: {host}:{port}",
            "Upgrade: websocket",
            "Connection: Upgrade",
            f"Sec-WebSocket-Key: {key}",
            "Sec-WebSocket-Version: 13",
        ]
        if origin:
            lines.append(f"Origin: {origin}")
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("closed during handshake: %r" % head)
            head += chunk
        self.status = int(head.split(b" ", 2)[1])
        self.buf = b""

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def send_text(self, text, fragments=1):
        data = text.encode()
        step = max(1, (len(data) + fragments - 1) // fragments)
        parts = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
        for i, part in enumerate(parts):
            opcode = 0x1 if i == 0 else 0x0
            fin = 0x80 if i == len(parts) - 1 else 0
            mask = os.urandom(4)
            n = len(part)
            if n < 126:
                head = struct.pack("!BB", fin | opcode, 0x80 | n)
            elif n < 65536:
                head = struct.pack("!BBH", fin | opcode, 0x80 | 126, n)
            else:
                head = struct.pack("!BBQ", fin | opcode, 0x80 | 127, n)
            body = bytes(b ^ mask[j % 4] for j, b in enumerate(part))
            self.sock.sendall(head + mask + body)

    def send(self, obj):
        self.send_text(json.dumps(obj))

    def recv_text(self):
        msg = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            if b1 & 0x80:
                raise ValueError("server frames must not be masked")
            payload = self._read(n)
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise ConnectionError("close frame")
            if opcode in (0x9, 0xA):
                continue
            msg += payload
            if b0 & 0x80:
                return msg.decode()

    def recv(self):
        return json.loads(self.recv_text())

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def wait_port(host, port, deadline=20.0):
    end = time.time() + deadline
    while time.time() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def http_get(host, port, path="/", headers=None, timeout=10.0):
    """One HTTP/1.1 GET; returns (status, headers dict lower-cased, body bytes)."""
    s = socket.create_connection((host, port), timeout=timeout)
    lines = [f"GET {path} HTTP/1.1", f"Host: {host}:{port}", "Connection: close"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    hl = head.decode("latin-1").split("\r\n")
    status = int(hl[0].split(" ", 2)[1])
    hdrs = {}
    for line in hl[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, body

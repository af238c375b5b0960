#!/usr/bin/env python3
"""A protocol-level stand-in for a one-node Kafka cluster, for the "kafka" module's tests.

Speaks the binary protocol over TCP: ApiVersions (v0-v3), Metadata (v0-v7), Produce
(v0-v7), Fetch (v0-v11, with long polling), ListOffsets (v0-v5) and FindCoordinator (v0-v2,
always COORDINATOR_NOT_AVAILABLE: there are no consumer groups; clients take its presence
as a sign of LZ4 support). Record batches are kept
as they arrive, with the base offset rewritten, after their CRC-32C is checked and their
records decoded (so an undecodable codec is refused with CORRUPT_MESSAGE). Topics are made
on first use: names starting with "two." get two partitions, the others one; names
starting with "missing." never exist; producing to a name starting with "denied." fails
with TOPIC_AUTHORIZATION_FAILED, and fetching from one starting with "broken." fails with
TOPIC_AUTHORIZATION_FAILED once its partition holds a batch. One line per stored batch goes to the log file:
"produce TOPIC PARTITION codec=NAME records=N offset=BASE".

usage: kafka_peer.py PORT LOGFILE READYFILE
"""
import socketserver
import struct
import sys
import threading
import time

from kafka.record.default_records import DefaultRecordBatch

NODE_ID = 1
CLUSTER_ID = "zarn-test-cluster"
CODECS = {0: "none", 1: "gzip", 2: "snappy", 3: "lz4", 4: "zstd"}

# api key -> (lowest, highest) version served
# (from version 0, as clients tell the broker's features by the whole ranges; record sets
# other than batches v2 are refused as corrupt)
VERSIONS = {0: (0, 7), 1: (0, 11), 2: (0, 5), 3: (0, 7), 10: (0, 2), 18: (0, 3)}

ERR_NONE = 0
ERR_CORRUPT = 2
ERR_UNKNOWN_TOPIC = 3
ERR_OFFSET_OUT_OF_RANGE = 1
ERR_UNSUPPORTED_VERSION = 35
ERR_TOPIC_AUTH = 29
ERR_COORDINATOR_NOT_AVAILABLE = 15

lock = threading.Condition()
topics = {}  # name -> list of partitions; a partition is a list of (base, count, batch bytes, max ts)
log_file = None
port = 0


def log(line):
    with lock:
        log_file.write(line + "\n")
        log_file.flush()


def topic(name, create=True):
    """The partitions of a topic, made on first use; None when it does not exist."""
    if name.startswith("missing.") or not name:
        return None
    if name not in topics:
        if not create:
            return None
        topics[name] = [[] for _ in range(2 if name.startswith("two.") else 1)]
    return topics[name]


def high_watermark(part):
    if not part:
        return 0
    base, count, _, _ = part[-1]
    return base + count


class Reader:
    def __init__(self, data):
        self.d = data
        self.p = 0

    def take(self, fmt):
        v = struct.unpack_from(fmt, self.d, self.p)
        self.p += struct.calcsize(fmt)
        return v[0]

    def i8(self):
        return self.take(">b")

    def i16(self):
        return self.take(">h")

    def i32(self):
        return self.take(">i")

    def i64(self):
        return self.take(">q")

    def string(self):
        n = self.i16()
        if n < 0:
            return None
        s = self.d[self.p:self.p + n].decode()
        self.p += n
        return s

    def bytes_(self):
        n = self.i32()
        if n < 0:
            return None
        b = self.d[self.p:self.p + n]
        self.p += n
        return b

    def array(self, item):
        n = self.i32()
        if n < 0:
            return None
        return [item() for _ in range(n)]

    def uvarint(self):
        shift = v = 0
        while True:
            b = self.d[self.p]
            self.p += 1
            v |= (b & 0x7F) << shift
            if not b & 0x80:
                return v
            shift += 7

    def tagged(self):
        for _ in range(self.uvarint()):
            self.uvarint()
            self.p += self.uvarint()


class Writer:
    def __init__(self):
        self.parts = []

    def put(self, fmt, v):
        self.parts.append(struct.pack(fmt, v))
        return self

    def i8(self, v):
        return self.put(">b", v)

    def i16(self, v):
        return self.put(">h", v)

    def i32(self, v):
        return self.put(">i", v)

    def i64(self, v):
        return self.put(">q", v)

    def string(self, s):
        if s is None:
            return self.i16(-1)
        b = s.encode()
        self.i16(len(b))
        self.parts.append(b)
        return self

    def bytes_(self, b):
        if b is None:
            return self.i32(-1)
        self.i32(len(b))
        self.parts.append(b)
        return self

    def array(self, items, put):
        if items is None:
            return self.i32(-1)
        self.i32(len(items))
        for x in items:
            put(x)
        return self

    def uvarint(self, v):
        out = bytearray()
        while True:
            b = v & 0x7F
            v >>= 7
            if v:
                out.append(b | 0x80)
            else:
                out.append(b)
                break
        self.parts.append(bytes(out))
        return self

    def raw(self, b):
        self.parts.append(b)
        return self

    def data(self):
        return b"".join(self.parts)


def api_versions(r, w, version):
    if version > 3:
        # An unknown version is answered in the first form, so the client can pick another.
        w.i16(ERR_UNSUPPORTED_VERSION)
        w.array(sorted(VERSIONS.items()), lambda kv: w.i16(kv[0]).i16(kv[1][0]).i16(kv[1][1]))
        return
    w.i16(ERR_NONE)
    items = sorted(VERSIONS.items())
    if version >= 3:
        w.uvarint(len(items) + 1)
        for k, (lo, hi) in items:
            w.i16(k).i16(lo).i16(hi).uvarint(0)
        w.i32(0).uvarint(0)
        return
    w.array(items, lambda kv: w.i16(kv[0]).i16(kv[1][0]).i16(kv[1][1]))
    if version >= 1:
        w.i32(0)


def metadata(r, w, version):
    names = r.array(r.string)
    if version >= 4:
        r.i8()  # allow_auto_topic_creation: topics are always made on first use
    with lock:
        if names is None or (version == 0 and not names):
            wanted = sorted(topics)
        else:
            wanted = names
        infos = [(n, topic(n)) for n in wanted]
    if version >= 3:
        w.i32(0)
    w.array([NODE_ID], lambda n: (w.i32(n).string("127.0.0.1").i32(port), version >= 1 and w.string(None)))
    if version >= 2:
        w.string(CLUSTER_ID)
    if version >= 1:
        w.i32(NODE_ID)

    def put_topic(info):
        name, parts = info
        w.i16(ERR_NONE if parts is not None else ERR_UNKNOWN_TOPIC).string(name)
        if version >= 1:
            w.i8(0)

        def put_part(i):
            w.i16(ERR_NONE).i32(i).i32(NODE_ID)
            if version >= 7:
                w.i32(0)
            w.array([NODE_ID], w.i32).array([NODE_ID], w.i32)
            if version >= 5:
                w.array([], w.i32)

        w.array(list(range(len(parts or []))), put_part)

    w.array(infos, put_topic)


def store(name, index, records):
    """Stores the batches of one partition's record set; the error code and base offset."""
    with lock:
        parts = topic(name)
        if parts is None or index < 0 or index >= len(parts):
            return ERR_UNKNOWN_TOPIC, -1
        if name.startswith("denied."):
            return ERR_TOPIC_AUTH, -1
    batches = []
    p = 0
    while p + 12 <= len(records):
        size = struct.unpack_from(">i", records, p + 8)[0]
        raw = records[p:p + 12 + size]
        p += 12 + size
        try:
            batch = DefaultRecordBatch(raw)
            if batch.magic != 2 or not batch.validate_crc():
                return ERR_CORRUPT, -1
            count = sum(1 for _ in batch)
        except Exception:
            return ERR_CORRUPT, -1
        batches.append((bytearray(raw), count, batch))
    first = -1
    with lock:
        part = topics[name][index]
        for raw, count, batch in batches:
            base = high_watermark(part)
            if first < 0:
                first = base
            struct.pack_into(">q", raw, 0, base)
            part.append((base, count, bytes(raw), batch.max_timestamp))
            log(f"produce {name} {index} codec={CODECS.get(batch.compression_type, '?')} records={count} offset={base}")
        lock.notify_all()
    return ERR_NONE, first


def produce(r, w, version):
    if version >= 3:
        r.string()  # transactional id
    acks = r.i16()
    r.i32()  # timeout
    results = []
    for _ in range(r.i32()):
        name = r.string()
        parts = []
        for _ in range(r.i32()):
            index = r.i32()
            records = r.bytes_() or b""
            err, base = store(name, index, records)
            parts.append((index, err, base))
        results.append((name, parts))
    if acks == 0:
        return False

    def put_part(x):
        index, err, base = x
        w.i32(index).i16(err).i64(base)
        if version >= 2:
            w.i64(-1)
        if version >= 5:
            w.i64(0)

    w.array(results, lambda t: (w.string(t[0]), w.array(t[1], put_part)))
    if version >= 1:
        w.i32(0)
    return True


def fetch_part(name, index, offset, max_bytes):
    """(error, high watermark, record bytes) for a fetch at offset."""
    parts = topic(name, create=False)
    if parts is None or index < 0 or index >= len(parts):
        return ERR_UNKNOWN_TOPIC, -1, b""
    part = parts[index]
    hw = high_watermark(part)
    if name.startswith("broken.") and hw > 0:
        return ERR_TOPIC_AUTH, hw, b""
    if offset < 0 or offset > hw:
        return ERR_OFFSET_OUT_OF_RANGE, hw, b""
    out = []
    size = 0
    for base, count, raw, _ in part:
        if base + count <= offset:
            continue
        if out and size + len(raw) > max_bytes:
            break
        out.append(raw)
        size += len(raw)
    return ERR_NONE, hw, b"".join(out)


def fetch(r, w, version):
    r.i32()  # replica
    max_wait = r.i32()
    min_bytes = r.i32()
    if version >= 3:
        r.i32()  # max bytes
    if version >= 4:
        r.i8()  # isolation level
    if version >= 7:
        r.i32()
        r.i32()
    wanted = []
    for _ in range(r.i32()):
        name = r.string()
        for _ in range(r.i32()):
            index = r.i32()
            if version >= 9:
                r.i32()
            offset = r.i64()
            if version >= 5:
                r.i64()
            limit = r.i32()
            wanted.append((name, index, offset, limit))
    # Long polling: wait for data at one of the offsets, at most half a second.
    deadline = time.monotonic() + min(max_wait, 500) / 1000.0
    with lock:
        while True:
            answers = [(n, i, fetch_part(n, i, o, l)) for n, i, o, l in wanted]
            have = sum(len(a[2][2]) for a in answers)
            left = deadline - time.monotonic()
            if have >= max(min_bytes, 1) or left <= 0 or any(a[2][0] != ERR_NONE for a in answers):
                break
            lock.wait(left)
    if version >= 1:
        w.i32(0)
    if version >= 7:
        w.i16(ERR_NONE).i32(0)
    by_topic = {}
    for n, i, a in answers:
        by_topic.setdefault(n, []).append((i, a))

    def put_part(x):
        i, (err, hw, records) = x
        w.i32(i).i16(err).i64(hw)
        if version >= 4:
            w.i64(hw)
        if version >= 5:
            w.i64(0)
        if version >= 4:
            w.array([], None)
        if version >= 11:
            w.i32(-1)
        w.bytes_(records)

    w.array(list(by_topic.items()), lambda t: (w.string(t[0]), w.array(t[1], put_part)))


def list_offsets(r, w, version):
    r.i32()  # replica
    if version >= 2:
        r.i8()
    wanted = []
    for _ in range(r.i32()):
        name = r.string()
        parts = []
        for _ in range(r.i32()):
            index = r.i32()
            if version >= 4:
                r.i32()
            parts.append((index, r.i64()))
            if version == 0:
                r.i32()  # most offsets wanted
        wanted.append((name, parts))
    if version >= 2:
        w.i32(0)

    def answer(name, index, ts):
        with lock:
            parts = topic(name)
            if parts is None or index < 0 or index >= len(parts):
                return ERR_UNKNOWN_TOPIC, -1, -1
            part = parts[index]
            if ts == -1:
                return ERR_NONE, -1, high_watermark(part)
            if ts == -2:
                return ERR_NONE, -1, 0
            for base, count, _, max_ts in part:
                if max_ts >= ts:
                    return ERR_NONE, max_ts, base
            return ERR_NONE, -1, -1

    def put_part(name, x):
        index, ts = x
        err, found_ts, offset = answer(name, index, ts)
        if version == 0:
            w.i32(index).i16(err).array([offset] if offset >= 0 else [], w.i64)
            return
        w.i32(index).i16(err).i64(found_ts).i64(offset)
        if version >= 4:
            w.i32(0)

    w.array(wanted, lambda t: (w.string(t[0]), w.array(t[1], lambda x: put_part(t[0], x))))


def find_coordinator(r, w, version):
    r.string()
    if version >= 1:
        r.i8()
        w.i32(0)
    w.i16(ERR_COORDINATOR_NOT_AVAILABLE)
    if version >= 1:
        w.string("no consumer groups")
    w.i32(-1).string("").i32(-1)


HANDLERS = {0: produce, 1: fetch, 2: list_offsets, 3: metadata, 10: find_coordinator, 18: api_versions}


class Handler(socketserver.BaseRequestHandler):
    def read_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.request.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return bytes(buf)

    def handle(self):
        while True:
            head = self.read_exact(4)
            if head is None:
                return
            body = self.read_exact(struct.unpack(">i", head)[0])
            if body is None:
                return
            r = Reader(body)
            key, version, corr = r.i16(), r.i16(), r.i32()
            r.string()  # client id
            if key == 18 and version >= 3:
                r.tagged()
            handler = HANDLERS.get(key)
            lo, hi = VERSIONS.get(key, (0, -1))
            if handler is None or (key != 18 and not lo <= version <= hi):
                log(f"unsupported request key={key} version={version}")
                return
            w = Writer()
            try:
                reply = handler(r, w, version)
            except Exception as e:  # a malformed request ends the connection
                log(f"bad request key={key} version={version}: {e!r}")
                return
            if reply is False:
                continue
            data = struct.pack(">i", corr) + w.data()
            self.request.sendall(struct.pack(">i", len(data)) + data)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global log_file, port
    port = int(sys.argv[1])
    log_file = open(sys.argv[2], "a", buffering=1)
    server = Server(("127.0.0.1", port), Handler)
    open(sys.argv[3], "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()

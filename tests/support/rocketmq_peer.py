#!/usr/bin/env python3
"""A protocol-level stand-in for a RocketMQ name server and one broker, for the "rocketmq"
module's tests.

Both speak the remoting protocol (4-byte length, 4-byte header length, JSON header, body).
The name server answers route look-ups: every topic exists (four queues on the one broker)
except names starting with "missing.". The broker keeps everything in memory: sends
(results with "slow." topics report a flush-disk time-out, "denied." topics are refused),
pulls with long polling, consumer offsets (a group new to a queue starts at 0), consumer
lists by group from heart-beats, messages sent back for redelivery (at once, through the
group's retry topic, or into its dead-letter topic beyond the most reconsumptions), and
requests: a message with a correlation id sent to an "echo." topic is answered at once by a
reply pushed to the sender ("silent." topics never answer). Requests signed with an access
key are checked (HMAC-SHA1 of the field values in key order and the body, under the key's
secret); "secure." topics take only signed sends. One line per event goes to the log file.

usage: rocketmq_peer.py NAMESERVER_PORT BROKER_PORT LOGFILE READYFILE
"""
import base64
import hashlib
import hmac
import json
import socket
import socketserver
import struct
import sys
import threading
import time
import zlib

SECRETS = {"zarn-ak": "zarn-sk"}
CLUSTER = "ZarnCluster"
BROKER = "broker-a"
QUEUES = 4
MAGIC = 0xDAA320A7

lock = threading.Condition()
log_file = None
broker_port = 0
queues = {}  # (topic, queue id) -> list of stored message dicts
by_offset = {}  # commit-log offset -> message
offsets = {}  # (group, topic, queue id) -> committed offset
groups = {}  # group -> {client id: the connection of its last heart-beat}
commit_log = [0]


def log(line):
    with lock:
        log_file.write(line + "\n")
        log_file.flush()


def read_frame(sock):
    head = recv_exact(sock, 4)
    if head is None:
        return None
    n = struct.unpack(">I", head)[0]
    data = recv_exact(sock, n)
    if data is None:
        return None
    mark = struct.unpack(">I", data[:4])[0]
    hlen = mark & 0xFFFFFF
    header = json.loads(data[4:4 + hlen].decode())
    return header, data[4 + hlen:]


def recv_exact(sock, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return bytes(buf)


def encode(header, body=b""):
    h = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack(">II", 4 + len(h) + len(body), len(h)) + h + body


def signature(ext, body, secret):
    content = "".join(v for k, v in sorted(ext.items()) if k != "Signature").encode() + body
    return base64.b64encode(hmac.new(secret.encode(), content, hashlib.sha1).digest()).decode()


def check_signature(ext, body):
    """None when unsigned, True when the signature holds, False otherwise."""
    key = ext.get("AccessKey")
    if key is None:
        return None
    secret = SECRETS.get(key)
    return secret is not None and hmac.compare_digest(signature(ext, body, secret), ext.get("Signature", ""))


def properties(text):
    out = {}
    for item in text.split("\x02"):
        if "\x01" in item:
            k, v = item.split("\x01", 1)
            out[k] = v
    return out


def encode_properties(props):
    return "".join(f"{k}\x01{v}\x02" for k, v in props.items())


def host_bytes(port):
    return socket.inet_aton("127.0.0.1") + struct.pack(">i", port)


def offset_msg_id(commit_offset):
    return (host_bytes(broker_port) + struct.pack(">q", commit_offset)).hex().upper()


def store(topic, queue_id, body, flag, props, sys_flag=0, reconsume=0, born=None):
    with lock:
        q = queues.setdefault((topic, queue_id), [])
        m = {"topic": topic, "queueId": queue_id, "body": body, "flag": flag, "props": props,
             "sysFlag": sys_flag, "reconsume": reconsume, "queueOffset": len(q),
             "commitLogOffset": commit_log[0], "born": born or int(time.time() * 1000),
             "stored": int(time.time() * 1000)}
        commit_log[0] += 100 + len(body)
        q.append(m)
        by_offset[m["commitLogOffset"]] = m
        lock.notify_all()
        return m


def encode_message(m):
    topic = m["topic"].encode()
    props = encode_properties(m["props"]).encode()
    body = m["body"]
    out = struct.pack(">I", MAGIC)
    out += struct.pack(">i", zlib.crc32(body) & 0x7FFFFFFF)
    out += struct.pack(">ii", m["queueId"], m["flag"])
    out += struct.pack(">qq", m["queueOffset"], m["commitLogOffset"])
    out += struct.pack(">i", m["sysFlag"])
    out += struct.pack(">q", m["born"]) + host_bytes(40000)
    out += struct.pack(">q", m["stored"]) + host_bytes(broker_port)
    out += struct.pack(">i", m["reconsume"]) + struct.pack(">q", 0)
    out += struct.pack(">i", len(body)) + body
    out += struct.pack(">B", len(topic)) + topic
    out += struct.pack(">h", len(props)) + props
    return struct.pack(">I", 4 + len(out)) + out


def reply(header, code=0, remark=None, ext=None, body=b""):
    r = {"code": code, "language": "JAVA", "version": 0, "opaque": header.get("opaque", 0), "flag": 1,
         "extFields": ext or {}, "serializeTypeCurrentRPC": "JSON"}
    if remark is not None:
        r["remark"] = remark
    return encode(r, body)


class NameServer(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            frame = read_frame(self.request)
            if frame is None:
                return
            header, body = frame
            ext = header.get("extFields") or {}
            signed = check_signature(ext, body)
            if signed is False:
                log(f"nameserver refused a bad signature for {ext.get('topic')}")
                self.request.sendall(reply(header, 1, "signature verification failed"))
                continue
            if header.get("code") != 105:
                self.request.sendall(reply(header, 3, f"request type {header.get('code')} not supported"))
                continue
            topic = ext.get("topic", "")
            if topic.startswith("missing.") or topic.rsplit("%", 1)[-1].startswith("missing."):
                self.request.sendall(reply(header, 17, f"No topic route info in name server for the topic: {topic}"))
                continue
            route = {
                "brokerDatas": [{"cluster": CLUSTER, "brokerName": BROKER,
                                 "brokerAddrs": {"0": f"127.0.0.1:{broker_port}"}}],
                "queueDatas": [{"brokerName": BROKER, "readQueueNums": QUEUES, "writeQueueNums": QUEUES,
                                "perm": 6, "topicSysFlag": 0}],
            }
            self.request.sendall(reply(header, 0, None, {}, json.dumps(route).encode()))


class Broker(socketserver.BaseRequestHandler):
    def handle(self):
        self.write_lock = threading.Lock()
        while True:
            frame = read_frame(self.request)
            if frame is None:
                return
            header, body = frame
            if header.get("flag", 0) & 1:
                continue  # the client's answer to a pushed reply
            ext = header.get("extFields") or {}
            oneway = header.get("flag", 0) & 2
            # Each request on a thread of its own: a held pull must not stall the connection.
            threading.Thread(target=self.answer, args=(header, ext, body, oneway), daemon=True).start()

    def answer(self, header, ext, body, oneway):
        signed = check_signature(ext, body)
        if signed is False:
            log(f"broker refused a bad signature for code {header.get('code')}")
            out = reply(header, 1, "signature verification failed")
        else:
            out = self.serve(header.get("code"), header, ext, body, signed)
        if out is not None and not oneway:
            try:
                self.send(out)
            except OSError:
                pass

    def send(self, data):
        with self.write_lock:
            self.request.sendall(data)

    def serve(self, code, header, ext, body, signed):
        if code == 10:
            return self.send_message(header, ext, body, signed)
        if code == 11:
            return self.pull(header, ext)
        if code == 14:
            with lock:
                off = offsets.get((ext["consumerGroup"], ext["topic"], int(ext["queueId"])), 0)
            return reply(header, 0, None, {"offset": str(off)})
        if code == 15:
            key = (ext["consumerGroup"], ext["topic"], int(ext["queueId"]))
            with lock:
                old = offsets.get(key)
                offsets[key] = int(ext["commitOffset"])
            if old != offsets[key]:
                log(f"commit {key[0]} {key[1]} queue={key[2]} offset={offsets[key]}")
            return reply(header)
        if code == 30:
            with lock:
                n = len(queues.get((ext["topic"], int(ext["queueId"])), []))
            return reply(header, 0, None, {"offset": str(n)})
        if code == 34:
            beat = json.loads(body.decode() or "{}")
            cid = beat.get("clientID", "")
            joined = []
            with lock:
                for c in beat.get("consumerDataSet", []):
                    members = groups.setdefault(c["groupName"], {})
                    if cid not in members:
                        joined.append((c["groupName"], [h for h in members.values() if h is not self]))
                    members[cid] = self
            for group, others in joined:
                self.notify(group, others)
            return reply(header)
        if code == 35:
            group = ext.get("consumerGroup", "")
            with lock:
                g = groups.get(group, {})
                left = g.pop(ext.get("clientID", ""), None)
                others = list(g.values())
            if left is not None:
                self.notify(group, others)
            log(f"unregister {ext.get('producerGroup') or ext.get('consumerGroup')}")
            return reply(header)
        if code == 36:
            return self.send_back(header, ext)
        if code == 38:
            with lock:
                ids = sorted(groups.get(ext.get("consumerGroup", ""), {}))
            return reply(header, 0, None, {}, json.dumps({"consumerIdList": ids}).encode())
        return reply(header, 3, f"request type {code} not supported")

    @staticmethod
    def notify(group, members):
        """Tells the other members of a group that its membership changed (one-way)."""
        notice = encode({"code": 40, "language": "JAVA", "version": 0, "opaque": 0, "flag": 2,
                         "extFields": {"consumerGroup": group}, "serializeTypeCurrentRPC": "JSON"})
        for h in members:
            try:
                h.send(notice)
            except OSError:
                pass

    def send_message(self, header, ext, body, signed):
        topic = ext["topic"]
        short = topic.rsplit("%", 1)[-1]
        if short.startswith("denied."):
            return reply(header, 16, f"the topic[{topic}] sending message is forbidden")
        if short.startswith("secure.") and not signed:
            return reply(header, 16, f"the topic[{topic}] takes signed requests only")
        props = properties(ext.get("properties", ""))
        m = store(topic, int(ext.get("queueId", 0)), body, int(ext.get("flag", 0)), props,
                  int(ext.get("sysFlag", 0)), born=int(ext.get("bornTimestamp", 0)) or None)
        log(f"send {topic} queue={m['queueId']} offset={m['queueOffset']} flag={m['flag']}"
            + (" signed" if signed else "") + (" oneway" if header.get("flag", 0) & 2 else ""))
        if "CORRELATION_ID" in props and short.startswith("echo."):
            self.push_reply(m)
        out_ext = {"msgId": offset_msg_id(m["commitLogOffset"]), "queueId": str(m["queueId"]),
                   "queueOffset": str(m["queueOffset"]), "MSG_REGION": "DefaultRegion", "TRACE_ON": "true"}
        code = 10 if short.startswith("slow.") else 0
        return reply(header, code, None, out_ext)

    def push_reply(self, m):
        props = {"CORRELATION_ID": m["props"]["CORRELATION_ID"],
                 "REPLY_TO_CLIENT": m["props"].get("REPLY_TO_CLIENT", ""), "MSG_TYPE": "reply"}
        ext = {"producerGroup": "reply-group", "topic": f"{CLUSTER}_REPLY_TOPIC", "defaultTopic": "TBW102",
               "defaultTopicQueueNums": "4", "queueId": "0", "sysFlag": "0",
               "bornTimestamp": str(int(time.time() * 1000)), "flag": str(m["flag"]),
               "properties": encode_properties(props), "reconsumeTimes": "0", "unitMode": "false",
               "storeTimestamp": str(int(time.time() * 1000))}
        push = {"code": 326, "language": "JAVA", "version": 0, "opaque": 900000 + m["queueOffset"], "flag": 0,
                "extFields": ext, "serializeTypeCurrentRPC": "JSON"}
        self.send(encode(push, b"reply to " + m["body"]))
        log(f"reply pushed for {m['topic']}")

    def pull(self, header, ext):
        key = (ext["topic"], int(ext["queueId"]))
        offset = int(ext["queueOffset"])
        most = max(1, int(ext.get("maxMsgNums", 32)))
        wait = min(int(ext.get("suspendTimeoutMillis", 0)), 1000) / 1000.0 if int(ext.get("sysFlag", 0)) & 2 else 0
        deadline = time.monotonic() + wait
        with lock:
            while True:
                q = queues.get(key, [])
                found = q[offset:offset + most]
                left = deadline - time.monotonic()
                if found or left <= 0:
                    break
                lock.wait(left)
            n = len(q)
        out = {"minOffset": "0", "maxOffset": str(n), "suggestWhichBrokerId": "0"}
        if not found:
            out["nextBeginOffset"] = str(min(max(offset, 0), n))
            return reply(header, 19 if offset <= n else 21, "no new message", out)
        out["nextBeginOffset"] = str(offset + len(found))
        return reply(header, 0, None, out, b"".join(encode_message(m) for m in found))

    def send_back(self, header, ext):
        with lock:
            m = by_offset.get(int(ext["offset"]))
        if m is None:
            return reply(header, 1, "no message at that offset")
        group = ext["group"]
        props = dict(m["props"])
        props.setdefault("RETRY_TOPIC", m["topic"])
        props.setdefault("ORIGIN_MESSAGE_ID", ext.get("originMsgId", ""))
        times = m["reconsume"] + 1
        most = int(ext.get("maxReconsumeTimes", 16))
        if times > most:
            store(f"%DLQ%{group}", 0, m["body"], m["flag"], props, m["sysFlag"], times)
            log(f"dead letter {group} {props['RETRY_TOPIC']} after {m['reconsume']} redeliveries")
        else:
            store(f"%RETRY%{group}", 0, m["body"], m["flag"], props, m["sysFlag"], times)
            log(f"sent back {group} {props['RETRY_TOPIC']} reconsume={times}")
        return reply(header)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global log_file, broker_port
    ns_port, broker_port = int(sys.argv[1]), int(sys.argv[2])
    log_file = open(sys.argv[3], "a", buffering=1)
    ns = Server(("127.0.0.1", ns_port), NameServer)
    broker = Server(("127.0.0.1", broker_port), Broker)
    threading.Thread(target=ns.serve_forever, daemon=True).start()
    open(sys.argv[4], "w").close()
    broker.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks the RocketMQ test peer with frames written byte for byte from the protocol's
description (no client library of the protocol installs here): a route look-up at the name
server, a send, a pull decoded field by field, a consumer-offset commit and query, a
signed send, and a refused signature.

usage: rocketmq_peer_check.py NAMESERVER_PORT BROKER_PORT    (prints "ok" when all holds)
"""
import socket
import struct
import sys
import time

ns_port, broker_port = int(sys.argv[1]), int(sys.argv[2])
stamp = str(int(time.time() * 1000))


def call(port, frame):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(frame)
        head = s.recv(4, socket.MSG_WAITALL)
        data = s.recv(struct.unpack(">I", head)[0], socket.MSG_WAITALL)
    hlen = struct.unpack(">I", data[:4])[0] & 0xFFFFFF
    return data[4:4 + hlen].decode(), data[4 + hlen:]


def frame(header, body=b""):
    h = header.encode()
    return struct.pack(">I", 4 + len(h) + len(body)) + struct.pack(">I", len(h)) + h + body


topic = "check." + stamp
# Route look-up, code 105: the answer names the broker and its four queues.
header, body = call(ns_port, frame('{"code":105,"language":"JAVA","version":0,"opaque":1,"flag":0,'
                                   '"extFields":{"topic":"%s"}}' % topic))
assert '"code":0' in header and '"opaque":1' in header and '"flag":1' in header, header
assert b'"brokerAddrs": {"0": "127.0.0.1:%d"}' % broker_port in body and b'"writeQueueNums": 4' in body, body

header, _ = call(ns_port, frame('{"code":105,"opaque":2,"flag":0,"extFields":{"topic":"missing.%s"}}' % stamp))
assert '"code":17' in header, header

# Send, code 10, to queue 2 with a property list (name \x01 value \x02).
props = "UNIQ_KEY\x01K-1\x02WAIT\x01true\x02"
send = ('{"code":10,"opaque":3,"flag":0,"extFields":{"producerGroup":"pg","topic":"%s","defaultTopic":"TBW102",'
        '"defaultTopicQueueNums":"4","queueId":"2","sysFlag":"0","bornTimestamp":"1700000000000","flag":"9",'
        '"properties":"%s","reconsumeTimes":"0","unitMode":"false","batch":"false"}}'
        % (topic, props.replace("\x01", "\\u0001").replace("\x02", "\\u0002")))
header, _ = call(broker_port, frame(send, b"hello"))
assert '"code":0' in header and '"queueId":"2"' in header and '"queueOffset":"0"' in header, header

# Pull, code 11, from queue 2 at offset 0: one stored message, decoded field by field.
pull = ('{"code":11,"opaque":4,"flag":0,"extFields":{"consumerGroup":"cg","topic":"%s","queueId":"2",'
        '"queueOffset":"0","maxMsgNums":"32","sysFlag":"0","commitOffset":"0","suspendTimeoutMillis":"0",'
        '"subscription":"*","subVersion":"0"}}' % topic)
header, body = call(broker_port, frame(pull))
assert '"code":0' in header and '"nextBeginOffset":"1"' in header, header
total, magic, _crc, queue_id, flag, queue_offset = struct.unpack(">IIIiiq", body[:28])
assert total == len(body) and magic == 0xDAA320A7 and queue_id == 2 and flag == 9 and queue_offset == 0
p = 4 + 4 + 4 + 4 + 4 + 8 + 8 + 4 + 8 + 8 + 8 + 8 + 4 + 8
(blen,) = struct.unpack(">i", body[p:p + 4])
assert body[p + 4:p + 4 + blen] == b"hello"
p += 4 + blen
tlen = body[p]
assert body[p + 1:p + 1 + tlen] == topic.encode()
p += 1 + tlen
(plen,) = struct.unpack(">h", body[p:p + 2])
assert body[p + 2:p + 2 + plen].decode() == props and p + 2 + plen == len(body)

# Commit (15) and query (14) a consumer offset.
call(broker_port, frame('{"code":15,"opaque":5,"flag":0,"extFields":{"consumerGroup":"cg","topic":"%s",'
                        '"queueId":"2","commitOffset":"1"}}' % topic))
header, _ = call(broker_port, frame('{"code":14,"opaque":6,"flag":0,"extFields":{"consumerGroup":"cg",'
                                    '"topic":"%s","queueId":"2"}}' % topic))
assert '"offset":"1"' in header, header

# Signed send: HMAC-SHA1 under "zarn-sk" of the field values in key order and the body,
# worked out by hand for these fields.
signed = ('{"code":10,"opaque":7,"flag":0,"extFields":{"AccessKey":"zarn-ak","queueId":"1","topic":"T",'
          '"Signature":"3BLkOwM9VCZI293b6Qo7im0P5sg="}}')
header, _ = call(broker_port, frame(signed, b"body"))
assert '"code":0' in header, header
header, _ = call(broker_port, frame(signed.replace("3BLk", "AAAA"), b"body"))
assert '"code":1' in header and "signature" in header, header
print("ok")

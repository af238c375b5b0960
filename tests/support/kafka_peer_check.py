#!/usr/bin/env python3
"""Checks the Kafka test peer with an independent client (kafka-python): every codec is
produced with keys and headers and read back through ListOffsets and Fetch, a two-partition
topic keeps its partitions apart, and missing or denied topics fail.

usage: kafka_peer_check.py PORT [LOGFILE]    (prints "ok" and exits 0 when all holds; the
peer's log, by default where the service script starts it, also shows that each codec's
batches arrived compressed with it)
"""
import os
import sys
import time

from kafka import KafkaConsumer, KafkaProducer, TopicPartition
from kafka.errors import KafkaError

port = sys.argv[1]
servers = f"127.0.0.1:{port}"
stamp = str(int(time.time() * 1000))
PAD = b"-" * 200  # worth compressing: the client sends a batch plain when that is smaller


def read(tp, count):
    c = KafkaConsumer(bootstrap_servers=servers, group_id=None, enable_auto_commit=False,
                      consumer_timeout_ms=3000)
    c.assign([tp])
    c.seek_to_beginning(tp)
    got = []
    for m in c:
        got.append(m)
        if len(got) == count:
            break
    end = c.end_offsets([tp])[tp]
    c.close()
    return got, end


for codec in [None, "gzip", "snappy", "lz4", "zstd"]:
    name = f"check.{codec}.{stamp}"
    p = KafkaProducer(bootstrap_servers=servers, compression_type=codec, acks=1, linger_ms=50)
    futures = [p.send(name, key=b"k%d" % i, value=b"v%d" % i + PAD, headers=[("h", b"x%d" % i)]) for i in range(3)]
    metas = [f.get(timeout=10) for f in futures]
    p.close()
    assert [m.offset for m in metas] == [0, 1, 2], metas
    got, end = read(TopicPartition(name, 0), 3)
    assert [(m.key, m.value, m.headers) for m in got] == [
        (b"k%d" % i, b"v%d" % i + PAD, [("h", b"x%d" % i)]) for i in range(3)], got
    assert [m.offset for m in got] == [0, 1, 2] and end == 3, (got, end)

two = f"two.check.{stamp}"
p = KafkaProducer(bootstrap_servers=servers, acks=1)
assert p.partitions_for(two) == {0, 1}
p.send(two, value=b"a", partition=0).get(timeout=10)
p.send(two, value=b"b", partition=1).get(timeout=10)
p.send(two, value=b"c", partition=1).get(timeout=10)
try:
    p.send(f"denied.{stamp}", value=b"x").get(timeout=10)
    raise AssertionError("a denied topic was accepted")
except KafkaError as e:
    assert "TopicAuthorizationFailed" in type(e).__name__, e
p.close()
assert [m.value for m in read(TopicPartition(two, 0), 1)[0]] == [b"a"]
assert [m.value for m in read(TopicPartition(two, 1), 2)[0]] == [b"b", b"c"]

c = KafkaConsumer(bootstrap_servers=servers)
assert c.partitions_for_topic(f"missing.{stamp}") is None
c.close()

log = sys.argv[2] if len(sys.argv) > 2 else \
    os.environ.get("ZARN_SERVICES_DIR", "/tmp/zarn-test-services") + "/kafka/peer.log"
if os.path.exists(log):
    lines = open(log).read().splitlines()
    for codec in ["gzip", "snappy", "lz4", "zstd"]:
        mine = [l for l in lines if l.startswith(f"produce check.{codec}.{stamp} ")]
        assert mine and all(f"codec={codec} " in l for l in mine), mine
print("ok")

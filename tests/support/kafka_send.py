#!/usr/bin/env python3
"""Sends test messages to a Kafka broker with an independent client (kafka-python), for the
"kafka" module's consumer tests: a keyed message with two headers (the second empty), a
message without a value, and a plain one, in that order, to one partition.

usage: kafka_send.py PORT TOPIC PARTITION CODEC    (CODEC "none" or a codec name; prints the
offsets written)
"""
import sys

from kafka import KafkaProducer

port, topic, partition, codec = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
# One batch for the three, held back a little so that none leaves alone.
p = KafkaProducer(bootstrap_servers=f"127.0.0.1:{port}", acks=1, linger_ms=200,
                  compression_type=None if codec == "none" else codec)
pad = "." * 100  # compressible, so the batch really goes compressed
sent = [
    p.send(topic, partition=partition, key=b"key-1", value=("keyed " + pad).encode(),
           headers=[("trace", b"\x00\xffid"), ("empty", b"")], timestamp_ms=1700000000123),
    p.send(topic, partition=partition, key=b"gone", value=None, timestamp_ms=1700000000000),
    p.send(topic, partition=partition, value="plain ü".encode(), timestamp_ms=1700000000100),
]
print(" ".join(str(f.get(timeout=10).offset) for f in sent))
p.close()

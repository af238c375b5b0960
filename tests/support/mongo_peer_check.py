#!/usr/bin/python3
"""Checks the MongoDB test peer with an independent client (pymongo): handshake, writes with
their counts, duplicate keys, queries over several batches, updates that change nothing and
a cursor the server has lost.

usage: mongo_peer_check.py [PORT]   (the peer the service script starts: 27217)
"""
import datetime
import sys

import bson
import pymongo
from pymongo.errors import BulkWriteError, DuplicateKeyError, OperationFailure

port = int(sys.argv[1]) if len(sys.argv) > 1 else 27217
client = pymongo.MongoClient("127.0.0.1", port, serverSelectionTimeoutMS=5000)
db = client["peer_check"]
failed = []


def check(what, got, want):
    if got != want:
        failed.append("%s: got %r, want %r" % (what, got, want))


check("ping", client.admin.command("ping")["ok"], 1.0)
coll = db["items"]
coll.drop()
ids = coll.insert_many([{"n": i, "even": i % 2 == 0} for i in range(250)]).inserted_ids
check("inserted ids", len(ids), 250)
check("all back over getMore", [d["n"] for d in coll.find({})], list(range(250)))
check("small batches", len(list(coll.find({"even": True}, batch_size=7))), 125)
check("filter", coll.find_one({"n": 42})["_id"], ids[42])
check("id first", list(coll.find_one({"n": 1}).keys())[0], "_id")
try:
    coll.insert_one({"_id": ids[0]})
    failed.append("duplicate key accepted")
except DuplicateKeyError as e:
    check("duplicate code", e.code, 11000)
try:
    coll.insert_many([{"_id": 1}, {"_id": 1}, {"_id": 2}])
except BulkWriteError as e:
    check("ordered insert stops", e.details["nInserted"], 1)
check("update no change", coll.update_one({"n": 3}, {"$set": {"n": 3}}).modified_count, 0)
r = coll.update_many({"even": False}, {"$inc": {"n": 1000}})
try:
    coll.update_one({}, {"$frob": {"n": 1}})
    failed.append("unknown modifier accepted")
except OperationFailure as e:
    check("unknown modifier", e.code, 9)
check("update many", (r.matched_count, r.modified_count), (125, 125))
check("upsert", coll.update_one({"n": -1}, {"$set": {"x": 1}}, upsert=True).upserted_id is not None, True)
check("delete one", coll.delete_one({"even": True}).deleted_count, 1)
check("delete many", coll.delete_many({"even": True}).deleted_count, 124)
when = datetime.datetime(2021, 5, 6, 7, 8, 9, 123000)
coll.insert_one({"_id": "typed", "d": when, "b": bson.Binary(b"\x00\xff", 0), "big": bson.Decimal128("12.50")})
doc = coll.find_one({"_id": "typed"})
check("types", (doc["d"], bytes(doc["b"]), str(doc["big"])), (when, b"\x00\xff", "12.50"))
try:
    coll.find_one({"$nope": 1})
    failed.append("bad operator accepted")
except OperationFailure as e:
    check("bad operator", e.code, 2)
lost = db["lostcursor"]
lost.insert_many([{"i": i} for i in range(150)])
try:
    list(lost.find({}))
    failed.append("lost cursor read to the end")
except OperationFailure as e:
    check("lost cursor", e.code, 43)
db["lostcursor"].drop()
coll.drop()
client.close()
if failed:
    print("\n".join(failed))
    sys.exit(1)
print("mongo peer: pymongo agrees")

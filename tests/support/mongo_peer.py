#!/usr/bin/python3
"""A wire-protocol stand-in for a MongoDB 6 standalone server, for the "mongodb" module's tests.

Speaks the handshake over OP_QUERY (the legacy form drivers open with) and every command over
OP_MSG (body and document-sequence sections, optional checksum): hello/isMaster, ping,
buildInfo, endSessions, insert, find, getMore, killCursors, update, delete and drop. Query
and update semantics come from mongomock, BSON from Debian's python3-bson; both run under one
lock since mongomock is not thread-safe.

Replies follow the real server's forms: write errors in "writeErrors" with the server's codes
(11000 for a duplicate key), command failures as {ok: 0, errmsg, code, codeName}, cursors of
101 documents in the first batch unless the request sets batchSize. A find on a collection
named "lostcursor" opens a cursor the peer forgets at once, so the next getMore fails as it
does when a server has killed the cursor.

usage: mongo_peer.py PORT [READYFILE]
"""
import datetime
import itertools
import random
import struct
import threading

import bson
import mongomock
from bson.int64 import Int64
from pymongo.errors import DuplicateKeyError, OperationFailure

import tcp_peer

OP_REPLY, OP_QUERY, OP_MSG = 1, 2004, 2013
FIRST_BATCH = 101

store = mongomock.MongoClient()
lock = threading.Lock()
cursors = {}  # id -> (namespace, remaining documents)
connection_ids = itertools.count(1)


def failure(code, name, message):
    return {"ok": 0.0, "errmsg": message, "code": code, "codeName": name}


def id_first(doc):
    if "_id" not in doc:
        return doc
    out = {"_id": doc["_id"]}
    out.update((k, v) for k, v in doc.items() if k != "_id")
    return out


def hello(cmd, conn_id):
    reply = {
        "ismaster": True,
        "maxBsonObjectSize": 16 * 1024 * 1024,
        "maxMessageSizeBytes": 48000000,
        "maxWriteBatchSize": 100000,
        "localTime": datetime.datetime.now(datetime.timezone.utc),
        "logicalSessionTimeoutMinutes": 30,
        "connectionId": conn_id,
        "minWireVersion": 0,
        "maxWireVersion": 17,
        "readOnly": False,
        "ok": 1.0,
    }
    if "hello" in cmd:
        reply = {"isWritablePrimary": True, **{k: v for k, v in reply.items() if k != "ismaster"}}
    if cmd.get("helloOk"):
        reply["helloOk"] = True
    return reply


def batch(ns, docs, size, keep=True):
    first, rest = docs[:size], docs[size:]
    cursor_id = 0
    if rest:
        cursor_id = random.randint(1, 2**62)
        if keep:
            cursors[cursor_id] = (ns, rest)
    return first, cursor_id


def key_text(v):
    if isinstance(v, str):
        return '"%s"' % v
    if isinstance(v, bson.ObjectId):
        return 'ObjectId(\'%s\')' % v
    return repr(v)


def cmd_insert(db, cmd):
    coll = store[db][cmd["insert"]]
    ordered = cmd.get("ordered", True)
    n, errors = 0, []
    for i, doc in enumerate(cmd.get("documents", [])):
        try:
            coll.insert_one(doc)
            n += 1
        except DuplicateKeyError:
            errors.append({
                "index": i, "code": 11000,
                "errmsg": "E11000 duplicate key error collection: %s.%s index: _id_ dup key: { _id: %s }"
                          % (db, cmd["insert"], key_text(doc.get("_id"))),
            })
            if ordered:
                break
    reply = {"n": n, "ok": 1.0}
    if errors:
        reply["writeErrors"] = errors
    return reply


def cmd_find(db, cmd):
    name = cmd["find"]
    try:
        docs = [id_first(d) for d in store[db][name].find(cmd.get("filter", {}), cmd.get("projection"))]
    except OperationFailure as e:
        return failure(2, "BadValue", str(e))
    skip, limit = int(cmd.get("skip", 0)), int(cmd.get("limit", 0))
    docs = docs[skip:]
    if limit:
        docs = docs[:abs(limit)]
    size = int(cmd.get("batchSize", FIRST_BATCH)) or FIRST_BATCH
    if cmd.get("singleBatch"):
        size = len(docs)
    ns = "%s.%s" % (db, name)
    first, cursor_id = batch(ns, docs, size, keep=name != "lostcursor")
    return {"cursor": {"firstBatch": first, "id": Int64(cursor_id), "ns": ns}, "ok": 1.0}


def cmd_get_more(db, cmd):
    cursor_id = int(cmd["getMore"])
    entry = cursors.pop(cursor_id, None)
    if entry is None:
        return failure(43, "CursorNotFound", "cursor id %d not found" % cursor_id)
    ns, docs = entry
    size = int(cmd.get("batchSize", 0)) or len(docs)
    first, rest = docs[:size], docs[size:]
    next_id = 0
    if rest:
        next_id = cursor_id
        cursors[cursor_id] = (ns, rest)
    return {"cursor": {"nextBatch": first, "id": Int64(next_id), "ns": ns}, "ok": 1.0}


def cmd_kill_cursors(db, cmd):
    killed, missing = [], []
    for c in cmd.get("cursors", []):
        (killed if cursors.pop(int(c), None) else missing).append(c)
    return {"cursorsKilled": killed, "cursorsNotFound": missing, "cursorsAlive": [],
            "cursorsUnknown": [], "ok": 1.0}


UPDATE_OPERATORS = {"$currentDate", "$inc", "$min", "$max", "$mul", "$rename", "$set", "$setOnInsert",
                    "$unset", "$addToSet", "$pop", "$pull", "$push", "$pullAll", "$bit"}


def check_update(u):
    if isinstance(u, dict) and any(k.startswith("$") for k in u):
        for k in u:
            if k not in UPDATE_OPERATORS:
                raise ValueError("Unknown modifier: %s. Expected a valid update modifier or pipeline-style "
                                 "update specified as an array" % k)


def cmd_update(db, cmd):
    coll = store[db][cmd["update"]]
    n = modified = 0
    upserted, errors = [], []
    for i, u in enumerate(cmd.get("updates", [])):
        op = coll.update_many if u.get("multi") else coll.update_one
        try:
            check_update(u.get("u", {}))
            r = op(u.get("q", {}), u.get("u", {}), upsert=bool(u.get("upsert")))
        except (ValueError, OperationFailure) as e:
            errors.append({"index": i, "code": 9, "errmsg": str(e)})
            if cmd.get("ordered", True):
                break
            continue
        n += r.matched_count
        modified += r.modified_count
        if r.upserted_id is not None:
            n += 1
            upserted.append({"index": i, "_id": r.upserted_id})
    reply = {"n": n, "nModified": modified, "ok": 1.0}
    if upserted:
        reply["upserted"] = upserted
    if errors:
        reply["writeErrors"] = errors
    return reply


def cmd_delete(db, cmd):
    coll = store[db][cmd["delete"]]
    n = 0
    for d in cmd.get("deletes", []):
        op = coll.delete_one if int(d.get("limit", 0)) == 1 else coll.delete_many
        n += op(d.get("q", {})).deleted_count
    return {"n": n, "ok": 1.0}


def cmd_drop(db, cmd):
    store[db].drop_collection(cmd["drop"])
    return {"ok": 1.0}


COMMANDS = {
    "ping": lambda db, cmd: {"ok": 1.0},
    "buildinfo": lambda db, cmd: {"version": "6.0.0", "versionArray": [6, 0, 0, 0], "ok": 1.0},
    "endsessions": lambda db, cmd: {"ok": 1.0},
    "insert": cmd_insert,
    "find": cmd_find,
    "getmore": cmd_get_more,
    "killcursors": cmd_kill_cursors,
    "update": cmd_update,
    "delete": cmd_delete,
    "drop": cmd_drop,
}


def run(cmd, conn_id):
    name = next(iter(cmd), "")
    key = name.lower()
    if key in ("hello", "ismaster"):
        return hello(cmd, conn_id)
    fn = COMMANDS.get(key)
    if fn is None:
        return failure(59, "CommandNotFound", "no such command: '%s'" % name)
    with lock:
        try:
            return fn(cmd.get("$db", "test"), cmd)
        except Exception as e:  # a request the peer cannot serve must not end the connection
            return failure(8, "UnknownError", str(e))


def read_cstring(data, pos):
    end = data.index(b"\0", pos)
    return data[pos:end].decode(), end + 1


def parse_msg(body):
    flags, = struct.unpack_from("<I", body, 0)
    end = len(body) - (4 if flags & 1 else 0)
    pos, cmd, sequences = 4, None, {}
    while pos < end:
        kind = body[pos]
        pos += 1
        if kind == 0:
            size, = struct.unpack_from("<i", body, pos)
            cmd = bson.decode(body[pos:pos + size])
            pos += size
        else:
            size, = struct.unpack_from("<i", body, pos)
            stop = pos + size
            ident, p = read_cstring(body, pos + 4)
            docs = []
            while p < stop:
                n, = struct.unpack_from("<i", body, p)
                docs.append(bson.decode(body[p:p + n]))
                p += n
            sequences[ident] = docs
            pos = stop
    cmd = cmd or {}
    cmd.update(sequences)
    return cmd


class Handler(tcp_peer.Handler):
    def handle(self):
        conn_id = next(connection_ids)
        try:
            while True:
                header = self.read(16)
                length, request_id, _, opcode = struct.unpack("<iiii", header)
                body = self.read(length - 16)
                if opcode == OP_QUERY:
                    _, p = read_cstring(body, 4)
                    p += 8
                    size, = struct.unpack_from("<i", body, p)
                    q = bson.decode(body[p:p + size])
                    if "$query" in q:
                        q = q["$query"]
                    doc = bson.encode(run(q, conn_id))
                    out = struct.pack("<iqii", 0, 0, 0, 1) + doc
                    self.request.sendall(struct.pack("<iiii", 16 + len(out), request_id, request_id, OP_REPLY) + out)
                elif opcode == OP_MSG:
                    try:
                        reply = run(parse_msg(body), conn_id)
                    except Exception as e:
                        reply = failure(9, "FailedToParse", str(e))
                    out = struct.pack("<I", 0) + b"\0" + bson.encode(reply)
                    self.request.sendall(struct.pack("<iiii", 16 + len(out), request_id, request_id, OP_MSG) + out)
                else:
                    return
        except (EOFError, ConnectionError, OSError):
            return


if __name__ == "__main__":
    tcp_peer.serve(Handler)

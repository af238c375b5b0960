#!/usr/bin/env python3
"""A protocol-level stand-in for an Elasticsearch 8 server, for the "es" module's tests.

Serves the four document APIs the module calls (index, delete, update, search) from memory,
checks each request (method, path, query, headers, JSON body) and answers with the
documents the real server sends. Every request is written to the log file as one line so
the test can show what reached the server. A request the real server would refuse for its
form gets a 400 document and a "BAD" log line.

Special index names make replies the real server never sends: "notjson" (an HTML page),
"empty" (no body), "array" (a JSON array).

usage: es_peer.py PORT LOGFILE READYFILE
"""
import base64
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER, PASSWORD = "elastic", "s3cret"
store = {}  # index -> {id: (version, source)}
lock = threading.Lock()
log = None


def shards():
    return {"total": 2, "successful": 1, "failed": 0}


def error_doc(status, etype, reason, index=None):
    cause = {"type": etype, "reason": reason}
    if index is not None:
        cause.update({"index": index, "resource.type": "index_or_alias", "resource.id": index})
    return status, {"error": {"root_cause": [cause], **cause}, "status": status}


def matches(query, source):
    if not query or "match_all" in query:
        return True
    if "term" in query:
        (field, want), = query["term"].items()
        if isinstance(want, dict):
            want = want.get("value")
        return source.get(field) == want
    if "match" in query:
        (field, want), = query["match"].items()
        if isinstance(want, dict):
            want = want.get("query")
        return str(want).lower() in str(source.get(field, "")).lower().split()
    return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, doc, pretty=False, raw=None):
        if raw is None:
            raw = json.dumps(doc, indent=2 if pretty else None).encode()
        self.send_response(status)
        self.send_header("X-Elastic-Product", "Elasticsearch")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        auth = self.headers.get("Authorization")
        who = "-"
        if auth is not None:
            ok = False
            if auth.startswith("Basic "):
                try:
                    user, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
                    ok = (user, pw) == (USER, PASSWORD)
                    who = "basic " + user + ("" if ok else " (wrong password)")
                except Exception:
                    who = "basic ?"
            else:
                who = auth.split(" ")[0]
        ctype = self.headers.get("Content-Type", "-")
        body_text = raw.decode("utf-8", "replace")
        log.write(f"{self.command} {self.path} auth={who} type={ctype} body={body_text}\n")
        log.flush()
        if auth is not None and not ok:
            status, doc = error_doc(401, "security_exception",
                                    "unable to authenticate user [" + who.split(" ")[1] + "] for REST request [" + url.path + "]")
            return self.reply(status, doc)
        body = None
        if raw:
            if not ctype.startswith("application/json"):
                log.write("BAD content type\n")
                return self.reply(*error_doc(406, "media_type_header_exception", "Content-Type not supported"))
            try:
                body = json.loads(raw)
            except ValueError:
                log.write("BAD body is not JSON\n")
                return self.reply(*error_doc(400, "parse_exception", "request body is required"))
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        if parts and parts[0] == "notjson":
            return self.reply(502, None, raw=b"<html><body>Bad Gateway</body></html>")
        if parts and parts[0] == "empty":
            return self.reply(200, None, raw=b"")
        if parts and parts[0] == "array":
            return self.reply(200, None, raw=b"[1,2]")
        with lock:
            return self.route(parts, params, body)

    def route(self, parts, params, body):
        m = self.command
        if len(parts) == 3 and parts[1] == "_doc" and m == "PUT":
            index, doc_id = parts[0], parts[2]
            if params.get("refresh") != ["true"]:
                log.write("BAD index without refresh=true\n")
            if not isinstance(body, dict):
                return self.reply(*error_doc(400, "mapper_parsing_exception", "failed to parse"))
            docs = store.setdefault(index, {})
            version = docs[doc_id][0] + 1 if doc_id in docs else 1
            docs[doc_id] = (version, body)
            return self.reply(201 if version == 1 else 200, {
                "_index": index, "_id": doc_id, "_version": version,
                "result": "created" if version == 1 else "updated", "forced_refresh": True,
                "_shards": shards(), "_seq_no": version - 1, "_primary_term": 1})
        if len(parts) == 3 and parts[1] == "_doc" and m == "DELETE":
            index, doc_id = parts[0], parts[2]
            if index not in store:
                return self.reply(*error_doc(404, "index_not_found_exception", "no such index [" + index + "]", index))
            docs = store[index]
            if doc_id not in docs:
                return self.reply(404, {"_index": index, "_id": doc_id, "_version": 1, "result": "not_found",
                                        "_shards": shards(), "_seq_no": 0, "_primary_term": 1})
            version = docs.pop(doc_id)[0] + 1
            return self.reply(200, {"_index": index, "_id": doc_id, "_version": version, "result": "deleted",
                                    "_shards": shards(), "_seq_no": version - 1, "_primary_term": 1})
        if len(parts) == 3 and parts[1] == "_update" and m == "POST":
            index, doc_id = parts[0], parts[2]
            if not isinstance(body, dict) or set(body) != {"doc"}:
                log.write("BAD update body is not {\"doc\": ...}\n")
                return self.reply(*error_doc(400, "action_request_validation_exception",
                                             "Validation Failed: 1: script or doc is missing;"))
            docs = store.get(index, {})
            if doc_id not in docs:
                status, doc = error_doc(404, "document_missing_exception", "[" + doc_id + "]: document missing", index)
                return self.reply(status, doc)
            version, source = docs[doc_id]
            merged = dict(source, **body["doc"])
            result = "noop" if merged == source else "updated"
            if result == "updated":
                version += 1
            docs[doc_id] = (version, merged)
            return self.reply(200, {"_index": index, "_id": doc_id, "_version": version, "result": result,
                                    "_shards": shards(), "_seq_no": version - 1, "_primary_term": 1})
        if len(parts) == 2 and parts[1] == "_search" and m == "POST":
            index = parts[0]
            if params.get("pretty") is None:
                log.write("BAD search without pretty\n")
            if index not in store:
                return self.reply(*error_doc(404, "index_not_found_exception", "no such index [" + index + "]", index),
                                  pretty=True)
            query = (body or {}).get("query")
            if query is not None and not any(k in query for k in ("match_all", "term", "match")):
                (name,) = list(query)[:1] or ["?"]
                return self.reply(*error_doc(400, "parsing_exception", "unknown query [" + name + "]"), pretty=True)
            size = (body or {}).get("size", 10)
            hits = [{"_index": index, "_id": i, "_score": 1.0, "_source": s}
                    for i, (_, s) in sorted(store[index].items()) if matches(query, s)]
            return self.reply(200, {
                "took": 1, "timed_out": False, "_shards": {"total": 1, "successful": 1, "skipped": 0, "failed": 0},
                "hits": {"total": {"value": len(hits), "relation": "eq"}, "max_score": 1.0 if hits else None,
                         "hits": hits[:size]}}, pretty=True)
        log.write("BAD unexpected request\n")
        return self.reply(*error_doc(400, "illegal_argument_exception", "no handler found for uri [" + self.path + "]"))

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_any


def main():
    global log
    port, logfile, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    log = open(logfile, "w", encoding="utf-8")
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    with open(ready, "w") as f:
        f.write("ready\n")
    server.serve_forever()


if __name__ == "__main__":
    main()

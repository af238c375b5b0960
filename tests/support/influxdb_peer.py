#!/usr/bin/env python3
"""A protocol-level stand-in for an InfluxDB 2 server, for the "influxdb" module's tests.

Serves health, line-protocol writes, Flux queries (annotated CSV), buckets and
organisations from memory. Every /api/v2 request must carry "Authorization: Token
test-token" (else 401 as the real server answers). Each request is logged as one line for
the test to show; write bodies are logged line by line.

Queries: a Flux text containing "fail" gets a 400 error document, "streamerror" a CSV reply
that ends in an error table; any other query gets two tables over the points written.

usage: influxdb_peer.py PORT LOGFILE READYFILE
"""
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN = "test-token"
lock = threading.Lock()
orgs = {"0001": {"id": "0001", "name": "acme", "description": "", "createdAt": "2024-01-01T00:00:00Z"}}
buckets = {}
next_id = [100]
log = None

CSV_HEAD = ("#datatype,string,long,dateTime:RFC3339,dateTime:RFC3339,dateTime:RFC3339,double,string,string,string\r\n"
            "#group,false,false,true,true,false,false,true,true,true\r\n"
            "#default,_result,,,,,,,,\r\n"
            ",result,table,_start,_stop,_time,_value,_field,_measurement,host\r\n")
CSV_ROWS = (",,0,2024-01-01T00:00:00Z,2024-01-02T00:00:00Z,2024-01-01T10:00:00.5Z,1.5,temp,cpu,\"a,b\"\r\n"
            ",,0,2024-01-01T00:00:00Z,2024-01-02T00:00:00Z,2024-01-01T11:00:00Z,2.5,temp,cpu,\"a,b\"\r\n"
            ",,1,2024-01-01T00:00:00Z,2024-01-02T00:00:00Z,2024-01-01T12:00:00+01:00,,temp,cpu,h2\r\n")
CSV_LONG = ("\r\n#datatype,string,long,string,long,boolean\r\n"
            "#group,false,false,true,false,false\r\n"
            "#default,_result,,,,\r\n"
            ",result,table,_field,_value,ok\r\n"
            ",,2,count,42,true\r\n")
CSV_ERROR = ("\r\n#datatype,string,string\r\n#group,true,true\r\n#default,,\r\n,error,reference\r\n"
             ",\"panic: runtime error in query\",897\r\n")


def new_id():
    next_id[0] += 1
    return "%016x" % next_id[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, doc=None, raw=None, ctype="application/json; charset=utf-8"):
        if raw is None:
            raw = b"" if doc is None else json.dumps(doc).encode()
        self.send_response(status)
        if raw:
            self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        auth = self.headers.get("Authorization", "")
        who = "token" if auth == "Token " + TOKEN else ("wrong token" if auth else "none")
        ctype = self.headers.get("Content-Type", "-")
        text = raw.decode("utf-8", "replace")
        if url.path == "/api/v2/write":
            log.write(f"{self.command} {self.path} auth={who} type={ctype}\n")
            for line in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
                log.write("  | " + line + "\n")
        else:
            log.write(f"{self.command} {self.path} auth={who} type={ctype} body={text}\n")
        log.flush()
        if url.path == "/health":
            return self.reply(200, {"name": "influxdb", "message": "ready for queries and writes", "status": "pass",
                                    "checks": [], "version": "v2.7.4", "commit": "19e5c0e1b7"})
        if who != "token":
            return self.reply(401, {"code": "unauthorized", "message": "unauthorized access"})
        with lock:
            return self.route(url.path, q, raw)

    def route(self, path, q, raw):
        m = self.command
        body = None
        if raw and path != "/api/v2/write":
            body = json.loads(raw)
        if path == "/api/v2/write" and m == "POST":
            if q.get("precision") != "ns" or "org" not in q or "bucket" not in q:
                log.write("BAD write parameters\n")
            if q.get("bucket") == "missing":
                return self.reply(404, {"code": "not found", "message": "bucket \"missing\" not found"})
            for line in raw.decode().splitlines():
                if " " not in line.replace("\\ ", ""):
                    return self.reply(400, {"code": "invalid",
                                            "message": "unable to parse '" + line + "': missing fields"})
            return self.reply(204)
        if path == "/api/v2/query" and m == "POST":
            if body.get("type") != "flux" or body.get("dialect", {}).get("annotations") != ["datatype", "group", "default"]:
                log.write("BAD query body\n")
            flux = body.get("query", "")
            if "fail" in flux:
                return self.reply(400, {"code": "invalid", "message": "compilation failed: error at @1:1-1:5: undefined identifier fail"})
            csv = CSV_HEAD + CSV_ROWS + (CSV_ERROR if "streamerror" in flux else CSV_LONG) + "\r\n"
            return self.reply(200, raw=csv.encode(), ctype="text/csv; charset=utf-8")
        if path == "/api/v2/orgs" and m == "GET":
            found = [o for o in orgs.values() if "org" not in q or o["name"] == q["org"]]
            if "org" in q and not found:
                return self.reply(404, {"code": "not found", "message": "organization name \"" + q["org"] + "\" not found"})
            return self.reply(200, {"links": {"self": "/api/v2/orgs"}, "orgs": found})
        if path == "/api/v2/orgs" and m == "POST":
            if set(body) - {"name", "description"}:
                log.write("BAD organization members\n")
            if not body.get("name"):
                return self.reply(422, {"code": "unprocessable entity", "message": "org name is empty"})
            o = {"id": new_id(), "name": body["name"], "description": body.get("description", ""),
                 "createdAt": "2024-01-01T00:00:00Z"}
            orgs[o["id"]] = o
            return self.reply(201, o)
        if path.startswith("/api/v2/orgs/") and m == "DELETE":
            oid = path.rsplit("/", 1)[1]
            if orgs.pop(oid, None) is None:
                return self.reply(404, {"code": "not found", "message": "organization not found"})
            return self.reply(204)
        if path == "/api/v2/buckets" and m == "POST":
            if body.get("orgID") not in orgs:
                return self.reply(404, {"code": "not found", "message": "organization not found"})
            b = {"id": new_id(), "orgID": body["orgID"], "name": body["name"], "type": "user",
                 "retentionRules": body.get("retentionRules", []), "createdAt": "2024-01-01T00:00:00Z"}
            buckets[b["id"]] = b
            return self.reply(201, b)
        if path.startswith("/api/v2/buckets/") and m == "DELETE":
            bid = path.rsplit("/", 1)[1]
            if buckets.pop(bid, None) is None:
                return self.reply(404, {"code": "not found", "message": "bucket not found"})
            return self.reply(204)
        log.write("BAD unexpected request\n")
        return self.reply(404, {"code": "not found", "message": "path not found"})

    do_GET = do_PUT = do_POST = do_DELETE = handle_any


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

#!/usr/bin/env python3
"""A protocol-level stand-in for a Nacos server's HTTP open API, for the "nacos" module's tests.

Serves just what the client sends: login, instance register/update/deregister, heart-beats,
instance and service lists, and configuration get/publish/delete/search with long-polling
listeners, all from memory. Every request is checked (method, token, parameters) and one
line per request goes to the log file, consecutive equal lines once, so that polling loops
leave a fixed trace. Subscription polls (udpPort present), listener polls and heart-beats of known instances
are not logged (their number depends on timing).
Passwords and tokens never appear in the log.

An ephemeral instance reads as unhealthy until its first heart-beat arrives, as on a server
whose beat check has not yet seen it. The service "boom" fails with status 500.

usage: nacos_peer.py PORT LOGFILE READYFILE
"""
import hashlib
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USER, PASSWORD, TOKEN = "nacos", "s3cret", "tok-7f3a"
lock = threading.Condition()
instances = {}  # (namespace, grouped service) -> {(ip, port, cluster): host}
configs = {}  # (tenant, group, dataId) -> content
log_file = None


class Boom(Exception):
    pass
last_line = None


def log(line):
    global last_line
    with lock:
        if line == last_line:
            return
        last_line = line
        log_file.write(line + "\n")
        log_file.flush()


def md5(s):
    return hashlib.md5(s.encode()).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, ctype="text/plain;charset=UTF-8"):
        raw = body.encode() if isinstance(body, str) else json.dumps(body).encode()
        if not isinstance(body, str):
            ctype = "application/json;charset=UTF-8"
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

    def params(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            body = self.rfile.read(length).decode()
            if not self.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
                raise ValueError("form body without the form content type")
            q.update(dict(urllib.parse.parse_qsl(body, keep_blank_values=True)))
        return url.path, q

    def handle_any(self):
        try:
            path, q = self.params()
        except ValueError as e:
            log("BAD " + str(e))
            return self.reply(400, "caused: " + str(e))
        method = self.command
        if path == "/nacos/v1/auth/login" and method == "POST":
            if q.get("username") == USER and q.get("password") == PASSWORD:
                log("LOGIN " + q["username"])
                return self.reply(200, {"accessToken": TOKEN, "tokenTtl": 18000, "globalAdmin": True})
            log("LOGIN REFUSED " + q.get("username", ""))
            return self.reply(403, "unknown user!")
        if q.pop("accessToken", None) != TOKEN:
            log("NO TOKEN %s %s" % (method, path))
            return self.reply(403, "user not found!")
        route = {
            ("POST", "/nacos/v1/ns/instance"): self.register,
            ("PUT", "/nacos/v1/ns/instance"): self.register,
            ("DELETE", "/nacos/v1/ns/instance"): self.deregister,
            ("PUT", "/nacos/v1/ns/instance/beat"): self.beat,
            ("GET", "/nacos/v1/ns/instance/list"): self.instance_list,
            ("GET", "/nacos/v1/ns/service/list"): self.service_list,
            ("GET", "/nacos/v1/cs/configs"): self.get_config,
            ("POST", "/nacos/v1/cs/configs"): self.publish,
            ("DELETE", "/nacos/v1/cs/configs"): self.delete_config,
            ("POST", "/nacos/v1/cs/configs/listener"): self.listener,
        }.get((method, path))
        if route is None:
            log("BAD route %s %s" % (method, path))
            return self.reply(404, "no such api")
        try:
            route(q)
        except Boom:
            log("%s %s boom" % (method, path))
            self.reply(500, "server exploded")
        except (KeyError, ValueError) as e:
            log("BAD %s %s %s" % (method, path, e))
            self.reply(400, "caused: " + str(e))

    do_GET = do_POST = do_PUT = do_DELETE = handle_any

    def service_key(self, q):
        name, group = q["serviceName"], q["groupName"]
        if "@@" not in name or name.split("@@", 1)[0] != group:
            raise ValueError("serviceName must be group@@name: " + name)
        if name.endswith("@@boom"):
            raise Boom()
        return (q["namespaceId"], name)

    def register(self, q):
        key = self.service_key(q)
        ip, port = q["ip"], int(q["port"])
        if not ip or not 0 < port < 65536:
            raise ValueError("bad address %s:%s" % (ip, port))
        meta = json.loads(q["metadata"])
        eph = q["ephemeral"] == "true"
        host = {"instanceId": "%s#%d#%s#%s" % (ip, port, q["clusterName"], key[1]), "ip": ip, "port": port,
                "weight": float(q["weight"]), "healthy": (q["healthy"] == "true") and not eph,
                "enabled": q["enabled"] == "true", "ephemeral": eph, "clusterName": q["clusterName"],
                "serviceName": key[1], "metadata": meta}
        with lock:
            old = instances.setdefault(key, {}).get((ip, port, q["clusterName"]))
            if old and old["ephemeral"] and self.command == "PUT":
                host["healthy"] = old["healthy"]
            instances[key][(ip, port, q["clusterName"])] = host
            lock.notify_all()
        log("%s instance ns=%s %s %s:%d cluster=%s weight=%s enabled=%s healthy=%s ephemeral=%s metadata=%s" % (
            self.command, key[0] or "-", key[1], ip, port, q["clusterName"], q["weight"], q["enabled"],
            q["healthy"], q["ephemeral"], json.dumps(meta, sort_keys=True)))
        self.reply(200, "ok")

    def deregister(self, q):
        key = self.service_key(q)
        ip, port = q["ip"], int(q["port"])
        with lock:
            gone = instances.get(key, {}).pop((ip, port, q["clusterName"]), None)
        log("DELETE instance %s %s:%d cluster=%s ephemeral=%s%s" % (
            key[1], ip, port, q["clusterName"], q["ephemeral"], "" if gone else " (absent)"))
        self.reply(200, "ok")

    def beat(self, q):
        key = self.service_key(q)
        beat = json.loads(q["beat"])
        if beat["serviceName"] != key[1]:
            raise ValueError("beat for another service")
        with lock:
            host = instances.get(key, {}).get((beat["ip"], beat["port"], beat["cluster"]))
            if host is None:
                log("BEAT %s %s:%d unknown" % (key[1], beat["ip"], beat["port"]))
                return self.reply(200, {"code": 20404, "clientBeatInterval": 5000})
            host["healthy"] = True
        self.reply(200, {"code": 10200, "clientBeatInterval": 5000, "lightBeatEnabled": True})

    def instance_list(self, q):
        key = self.service_key(q)
        clusters = [c for c in q.get("clusters", "").split(",") if c]
        healthy_only = q["healthyOnly"] == "true"
        with lock:
            hosts = [dict(h) for h in instances.get(key, {}).values()
                     if (not clusters or h["clusterName"] in clusters) and (h["healthy"] or not healthy_only)]
        if "udpPort" not in q:
            log("GET list ns=%s %s clusters=%s healthyOnly=%s" % (key[0] or "-", key[1], ",".join(clusters),
                                                                  q["healthyOnly"]))
        hosts.sort(key=lambda h: (h["ip"], h["port"]))
        self.reply(200, {"name": key[1], "groupName": q["groupName"], "clusters": ",".join(clusters),
                         "cacheMillis": 200, "hosts": hosts, "lastRefTime": 1700000000000,
                         "checksum": md5(json.dumps(hosts, sort_keys=True)), "allIPs": False,
                         "reachProtectionThreshold": False, "valid": True})

    def service_list(self, q):
        ns, group = q["namespaceId"], q["groupName"]
        with lock:
            names = sorted(k[1].split("@@", 1)[1] for k, v in instances.items()
                           if k[0] == ns and k[1].startswith(group + "@@") and v)
        log("GET services ns=%s group=%s page=%s size=%s" % (ns or "-", group, q["pageNo"], q["pageSize"]))
        size = int(q["pageSize"])
        start = (int(q["pageNo"]) - 1) * size
        self.reply(200, {"count": len(names), "doms": names[start:start + size]})

    def config_key(self, q):
        if not q["dataId"] or not q["group"]:
            raise ValueError("dataId and group are required")
        return (q.get("tenant", ""), q["group"], q["dataId"])

    def get_config(self, q):
        if "search" in q:
            return self.search(q)
        key = self.config_key(q)
        with lock:
            content = configs.get(key)
        log("GET config %s/%s%s" % (key[1], key[2], "" if content is not None else " (absent)"))
        if content is None:
            return self.reply(404, "config data not exist")
        self.reply(200, content)

    def publish(self, q):
        key = self.config_key(q)
        if not q["content"]:
            raise ValueError("content is empty")
        with lock:
            configs[key] = q["content"]
            lock.notify_all()
        log("POST config %s/%s tenant=%s content=%s" % (key[1], key[2], key[0] or "-", json.dumps(q["content"])))
        self.reply(200, "true")

    def delete_config(self, q):
        key = self.config_key(q)
        with lock:
            gone = configs.pop(key, None)
            lock.notify_all()
        log("DELETE config %s/%s%s" % (key[1], key[2], "" if gone is not None else " (absent)"))
        self.reply(200, "true")

    def search(self, q):
        mode, page, size = q["search"], int(q["pageNo"]), int(q["pageSize"])
        if page < 1 or size < 1:
            raise ValueError("page number and size must be positive")

        def hit(pattern, value):
            if mode == "accurate":
                return not pattern or pattern == value
            return pattern.replace("*", "") in value

        with lock:
            found = sorted(k for k in configs if hit(q["dataId"], k[2]) and hit(q["group"], k[1]))
            items = [{"id": str(i + 1), "dataId": k[2], "group": k[1], "content": configs[k],
                      "md5": md5(configs[k]), "tenant": k[0], "appName": ""} for i, k in enumerate(found)]
        log("GET search mode=%s dataId=%s group=%s page=%d size=%d" % (mode, q["dataId"], q["group"], page, size))
        self.reply(200, {"totalCount": len(items), "pageNumber": page, "pagesAvailable": 1,
                         "pageItems": items[(page - 1) * size:page * size]})

    def listener(self, q):
        probe = q["Listening-Configs"]
        wait = min(int(self.headers.get("Long-Pulling-Timeout", "30000")), 30000) / 1000.0
        keys = []
        for entry in filter(None, probe.split("\x01")):
            parts = entry.split("\x02")
            if len(parts) not in (3, 4):
                raise ValueError("bad listening entry")
            keys.append((parts[3] if len(parts) == 4 else "", parts[1], parts[0], parts[2]))

        def changed():
            return [k for k in keys if (md5(configs[k[:3]]) if k[:3] in configs else "") != k[3]]

        end = time.time() + wait
        with lock:
            while not changed() and time.time() < end:
                lock.wait(end - time.time())
            out = changed()
        body = "".join("%s\x02%s%s\x01" % (k[2], k[1], "\x02" + k[0] if k[0] else "") for k in out)
        self.reply(200, urllib.parse.quote(body, safe=""))


def main():
    global log_file
    port, log_path, ready = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    log_file = open(log_path, "w")
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    open(ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()

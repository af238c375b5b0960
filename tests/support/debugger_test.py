#!/usr/bin/env python3
"""Drives `zarn debug` over its websocket endpoint: greeting, breakpoints, step-in, next,
continue, the stopped events' stacks and variables (a loop's passes too); a plain HTTP request and a
cross-origin upgrade are refused while the debugger keeps serving; a taken port ends the
run with status 1."""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wsclient  # noqa: E402

HOST, PORT = "127.0.0.1", 9230
failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name} {detail}")


def frames(ev):
    return [(f["name"], os.path.basename(f["path"]), f["line"]) for f in ev["stackTrace"]]


def local(ev, name):
    for v in ev["localVariables"]:
        if v["name"] == name:
            return v
    return None


def children(ev, var):
    return ev["variablesReference"][var["variablesReference"] - 3]


MAIN = """import { twice } from "./lib.zjs"
let a = 1
let list = [1, "x", {k: true}]
let b = twice(a)
console.log(b)
let c = b + 1
console.log(c)
"""
LIB = """export function twice(n) {
  let r = n * 2
  return r
}
"""


def start_debug(zarn, work, files, entry):
    """Writes files (name: text) into work and starts `zarn debug entry` there."""
    for name, text in files.items():
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    env = dict(os.environ, NO_COLOR="1")
    return subprocess.Popen([zarn, "debug", entry], cwd=work, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)


def scenario(zarn, work):
    proc = start_debug(zarn, work, {"main.zjs": MAIN, "lib.zjs": LIB}, "main.zjs")
    try:
        check("listener up", wsclient.wait_port(HOST, PORT))
        # Not debugger clients: refused with an HTTP error, the debugger keeps serving.
        status, _, _ = wsclient.http_get(HOST, PORT, "/")
        check("plain HTTP refused", status == 400, str(status))
        other = wsclient.WsClient(HOST, PORT, origin="http://evil.example")
        check("cross-origin upgrade refused", other.status == 403, str(other.status))
        other.close()
        same = wsclient.WsClient(HOST, PORT, origin=f"http://{HOST}:{PORT}")
        check("same-origin upgrade accepted", same.status == 101, str(same.status))
        same.recv()  # its greeting; it stays open and silent
        # A ping is answered with its payload.
        mask = os.urandom(4)
        same.sock.sendall(bytes([0x89, 0x84]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(b"ping")))
        head = same._read(2)
        check("ping answered", head[0] == 0x8A and same._read(head[1] & 0x7F) == b"ping", repr(head))

        c = wsclient.WsClient(HOST, PORT, path="/any/path")
        check("upgrade", c.status == 101, str(c.status))
        hello = c.recv()
        check("greeting event", hello["event"] == "stoppedEvent")
        check("greeting frame", frames(hello) == [("0", "main.zjs", 1)], str(frames(hello)))
        check("greeting column", hello["stackTrace"][0]["column"] == 0)
        check("greeting globals null", hello["globalVariables"] is None)
        check("greeting locals empty", hello["localVariables"] == [] and hello["variablesReference"] == [])
        check("greeting path absolute", hello["stackTrace"][0]["path"] == os.path.join(work, "main.zjs"))

        # An undecodable message is reported and ignored.
        c.send_text("{not json")
        # The first request: breakpoints (relative path, other case), then run to line 4.
        c.send({"title": "setBreakPointsRequest",
                "breakPoints": {"source": {"path": "MAIN.zjs"}, "lines": [4, 6]}})
        ev = c.recv()
        check("stop at breakpoint", frames(ev) == [("0", "main.zjs", 4)], str(frames(ev)))
        a = local(ev, "a")
        check("local a", a is not None and (a["value"], a["type"], a["variablesReference"]) == ("1", "integer", 0),
              str(a))
        lst = local(ev, "list")
        check("local list", lst is not None and lst["value"] == "(3) []" and lst["type"] == "array", str(lst))
        if lst:
            items = children(ev, lst)
            check("list items", [(v["name"], v["value"], v["type"]) for v in items] ==
                  [("0", "1", "integer"), ("1", "x", "string"), ("2", "(1) {}", "object")], str(items))
            inner = children(ev, items[2])
            check("nested object", [(v["name"], v["value"], v["type"]) for v in inner] == [("k", "true", "boolean")],
                  str(inner))
        fn = local(ev, "twice")
        check("function display", fn is not None and (fn["value"], fn["type"]) == ("f(n) {}", "function"), str(fn))
        check("no local b yet", local(ev, "b") is None)
        g = ev["globalVariables"]
        check("globals", [v["name"] for v in g] == ["global", "config"], str(g))
        check("global entry", g[0]["type"] == "object" and g[0]["value"].endswith("){}"), str(g[0]))
        check("config entry", g[1]["value"] == "(0) {}" and g[1]["type"] == "object", str(g[1]))

        c.send({"title": "stepInRequest"})
        ev = c.recv()
        check("step in enters lib", frames(ev) == [("1", "lib.zjs", 2), ("0", "main.zjs", 4)], str(frames(ev)))
        n = local(ev, "n")
        check("parameter n", n is not None and n["value"] == "1", str(n))

        c.send({"title": "nextRequest"})
        ev = c.recv()
        check("next line in lib", frames(ev) == [("1", "lib.zjs", 3), ("0", "main.zjs", 4)], str(frames(ev)))
        r = local(ev, "r")
        check("local r", r is not None and r["value"] == "2", str(r))

        # Continue: back on line 4 (the rule compares lines only), then the breakpoint on 6.
        c.send({"title": "continueRequest"})
        ev = c.recv()
        check("continue back to line 4", frames(ev) == [("0", "main.zjs", 4)], str(frames(ev)))
        c.send({"title": "continueRequest"})
        ev = c.recv()
        check("continue to line 6", frames(ev) == [("0", "main.zjs", 6)], str(frames(ev)))
        b = local(ev, "b")
        check("local b", b is not None and b["value"] == "2", str(b))
        c.send({"title": "continueRequest"})
        out, err = proc.communicate(timeout=20)
        c.close()
        same.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    text = out.decode()
    check("exit status", proc.returncode == 0, str(proc.returncode))
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in text.splitlines() if not l.startswith("编译完成")]
    check("stdout", len(lines) == 6 and lines[:3] == ["正在编译...", "开启debug模式", "debug服务已启动(ws://127.0.0.1:9230)"]
          and lines[4:] == ["2", "3"], str(lines))
    check("decoder message printed", len(lines) > 3 and "parse error" in lines[3], str(lines))
    check("refusals logged", "origin not allowed" in err.decode(), err.decode())


LOOP = """let total = 0
for (let i = 0; i < 3; i++) {
  const sq = i * i
  total = total + sq
}
console.log(total)
"""


def loop_passes(zarn, work):
    """The passes of a loop body that declares, as the debugger shows them: each pass's names
    fresh (none before its declaration), innermost first, the loop's own after them."""
    proc = start_debug(zarn, work, {"loop.zjs": LOOP}, "loop.zjs")
    try:
        check("loop listener up", wsclient.wait_port(HOST, PORT))
        c = wsclient.WsClient(HOST, PORT)
        c.recv()  # the greeting
        c.send({"title": "setBreakPointsRequest",
                "breakPoints": {"source": {"path": "loop.zjs"}, "lines": [3, 4]}})
        seen = []
        for _ in range(6):
            ev = c.recv()
            names = [(v["name"], v["value"]) for v in ev["localVariables"]]
            seen.append((frames(ev)[0][2], names))
            c.send({"title": "continueRequest"})
        want = [(3, [("i", "0"), ("total", "0")]), (4, [("sq", "0"), ("i", "0"), ("total", "0")]),
                (3, [("i", "1"), ("total", "0")]), (4, [("sq", "1"), ("i", "1"), ("total", "0")]),
                (3, [("i", "2"), ("total", "1")]), (4, [("sq", "4"), ("i", "2"), ("total", "1")])]
        check("loop passes shown", seen == want, str(seen))
        out, _ = proc.communicate(timeout=20)
        c.close()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    check("loop exit status", proc.returncode == 0, str(proc.returncode))
    check("loop result", "5" in [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in out.decode().splitlines()], out.decode())


def port_taken(zarn, work):
    blocker = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind((HOST, PORT))
    blocker.listen(1)
    try:
        proc = subprocess.run([zarn, "debug", "main.zjs"], cwd=work, capture_output=True, timeout=20)
    finally:
        blocker.close()
    check("taken port status", proc.returncode == 1, str(proc.returncode))
    out = proc.stdout.decode()
    check("taken port message", "debug服务已启动(ws://127.0.0.1:9230)" in out and "bind" in out, out)


def main():
    zarn = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp()
    try:
        scenario(zarn, work)
        loop_passes(zarn, work)
        port_taken(zarn, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

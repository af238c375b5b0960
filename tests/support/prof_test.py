#!/usr/bin/env python3
"""Starts `zarn --prof 127.0.0.1:PORT` with a script that never ends, fetches the
profiling index and two linked pages, then stops the script."""
import os
import re
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wsclient  # noqa: E402

ROWS = [
    ("44", "allocs", "所有历史内存分配的采样信息"),
    ("0", "block", "阻塞操作的堆栈跟踪信息"),
    ("0", "cmdline", "程序启动命令及参数"),
    ("8", "tasks", "当前所有协程的堆栈信息。"),
    ("44", "heap", "堆上内存使用情况的采用信息"),
    ("0", "mutex", "互斥锁竞争情况的堆栈跟踪"),
    ("0", "cpu", "CPU占用情况的采用信息"),
    ("16", "threadcreate", "创建系统线程的堆栈跟踪"),
    ("0", "trace", "程序运行的跟踪信息。"),
]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    zarn = os.path.abspath(sys.argv[1])
    failures = []
    work = tempfile.mkdtemp()
    script = os.path.join(work, "block.zjs")
    with open(script, "w") as f:
        f.write("let i = 0\nwhile (true) { i = i + 1 }\n")
    port = free_port()
    proc = subprocess.Popen([zarn, "--prof", f"127.0.0.1:{port}", "block.zjs"], cwd=work,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        if not wsclient.wait_port("127.0.0.1", port):
            failures.append("the profiling server never listened")
        else:
            status, headers, body = wsclient.http_get("127.0.0.1", port, "/anything")
            page = body.decode()
            if status != 200 or headers.get("content-type") != "text/html; charset=utf-8":
                failures.append(f"index reply {status} {headers}")
            if '<html lang="zh-CN">' not in page or "性能分析</title>" not in page:
                failures.append("index head")
            if "<th>计数</th><th>分析类型</th>" not in page:
                failures.append("index header row")
            rows = re.findall(r'<tr><td>(\d+)</td><td><a href="([^"]+)">([^<]+)</a></td></tr>', page)
            want = [(n, f"/prof/{k}?debug=1", f"{k}: {d}") for n, k, d in ROWS]
            if rows != want:
                failures.append(f"index rows {rows}")
            status, headers, body = wsclient.http_get("127.0.0.1", port, "/prof/tasks?debug=1")
            if status != 200 or "thread " not in body.decode():
                failures.append(f"tasks page {status} {body[:200]}")
            status, _, body = wsclient.http_get("127.0.0.1", port, "/prof/heap?debug=1")
            if status != 200 or "collector heap size" not in body.decode() or "VmRSS" not in body.decode():
                failures.append(f"heap page {status} {body[:200]}")
            status, _, _ = wsclient.http_get("127.0.0.1", port, "/prof/nothing")
            if status != 404:
                failures.append(f"unknown profile {status}")
    finally:
        proc.kill()
        out, _ = proc.communicate()
        os.remove(script)
        os.rmdir(work)
    if f"性能分析服务已启动,请访问 http://127.0.0.1:{port} 查看" not in out.decode():
        failures.append(f"start line missing: {out.decode()!r}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

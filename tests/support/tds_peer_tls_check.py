#!/usr/bin/python3
"""Checks the TDS test peer's TLS with an independent client (python3-tds over pyOpenSSL):
the whole stream encrypted, only the login encrypted, a clear connection to the same peer,
and refusals of a certificate from another CA and of a name the certificate does not hold.
Starts its own peer (tds_peer.py --tls) with a CA and certificate made here by openssl.

usage: tds_peer_tls_check.py
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytds

here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp(prefix="tds-tls-check-")
failed = []


def sh(*args):
    subprocess.run(args, cwd=work, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def check(what, got, want):
    if got != want:
        failed.append("%s: got %r, want %r" % (what, got, want))


sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
   "-subj", "/CN=check-ca")
sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
with open(os.path.join(work, "server.ext"), "w") as f:
    f.write("subjectAltName=IP:127.0.0.1\n")
sh("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
   "server.pem", "-days", "2", "-extfile", "server.ext")
sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other.key", "-out", "other.pem", "-days", "2",
   "-subj", "/CN=other-ca")
ready = os.path.join(work, "ready")
peer = subprocess.Popen([sys.executable, os.path.join(here, "tds_peer.py"), "0", ready, "--tls",
                         os.path.join(work, "server.pem"), os.path.join(work, "server.key")],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    for _ in range(200):
        if os.path.exists(ready):
            break
        time.sleep(0.05)
    port = int(open(ready).read())

    def connect(host="127.0.0.1", **tls):
        return pytds.connect(server=host, port=port, user="zarn", password="Zarn-secret1", database="zarn_test",
                             autocommit=True, login_timeout=5, **tls)

    ca = os.path.join(work, "ca.pem")
    for what, tls in (("encrypted", {"cafile": ca}), ("login only", {"cafile": ca, "enc_login_only": True}), ("clear", {})):
        try:
            conn = connect(**tls)
            cur = conn.cursor()
            cur.execute("SELECT %s AS v", ("长" * 3000,))
            check(what, cur.fetchone()[0], "长" * 3000)
            conn.close()
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            failed.append("%s: %s" % (what, e))
    for what, host, tls in (("other CA", "127.0.0.1", {"cafile": os.path.join(work, "other.pem")}),
                            ("other name", "localhost", {"cafile": ca})):
        try:
            connect(host, **tls).close()
            failed.append(what + " accepted")
        except Exception as e:  # noqa: BLE001
            check(what, "certificate verify failed" in str(e) or "does not match host name" in str(e), True)
finally:
    peer.terminate()
    peer.wait()
    shutil.rmtree(work)
if failed:
    print("\n".join(failed))
    sys.exit(1)
print("tds peer over TLS: pytds agrees")

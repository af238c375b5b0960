#!/usr/bin/python3
"""Checks the TDS test peer with an independent client (python3-tds): login and its failure,
batches and RPC parameters, column types as a SQL Server sends them, errors, transactions.

usage: tds_peer_check.py [PORT]   (the peer the service script starts: 21433)
"""
import datetime
import decimal
import sys
import uuid

import pytds

port = int(sys.argv[1]) if len(sys.argv) > 1 else 21433
failed = []


def check(what, got, want):
    if got != want:
        failed.append("%s: got %r, want %r" % (what, got, want))


def connect(password="Zarn-secret1", autocommit=True, user="zarn"):
    return pytds.connect(server="127.0.0.1", port=port, user=user, password=password, database="zarn_test",
                         autocommit=autocommit, login_timeout=5)


try:
    connect("wrong")
    failed.append("wrong password accepted")
except pytds.OperationalError as e:
    check("login failure", "Login failed for user 'zarn'" in str(e), True)

connect("p;w}d=1", user="odd").close()
conn = connect()
cur = conn.cursor()
cur.execute("DROP TABLE IF EXISTS peer_check")
cur.execute("CREATE TABLE peer_check (id INT, big BIGINT, f FLOAT, b BIT, x DECIMAL(10,2), m MONEY, s NVARCHAR(50), "
            "v VARBINARY(10), u UNIQUEIDENTIFIER, d DATETIME2, dt DATETIME, da DATE, t TIME, o DATETIMEOFFSET)")
cur.execute("INSERT INTO peer_check VALUES (%s, %s, %s, %s, '12.50', '12.5', %s, %s, "
            "X'00112233445566778899aabbccddeeff', '2024-01-02 03:04:05.678', '2024-01-02 03:04:05.5', '2024-01-02', "
            "'03:04:05', '2024-01-02 03:04:05 +02:00')", (1, 2**53 + 1, 2.5, True, "汉字", pytds.Binary(b"\x00\xff")))
check("rowcount", cur.rowcount, 1)
cur.execute("SELECT * FROM peer_check WHERE id = %s", (1,))
row = cur.fetchone()
tz = datetime.timezone(datetime.timedelta(hours=2))
check("values", row[:9], (1, 2**53 + 1, 2.5, True, decimal.Decimal("12.50"), decimal.Decimal("12.5"), "汉字", b"\x00\xff",
                          uuid.UUID(bytes_le=bytes.fromhex("00112233445566778899aabbccddeeff"))))
check("times", (row[9], row[10], row[11], row[12]),
      (datetime.datetime(2024, 1, 2, 3, 4, 5, 678000), datetime.datetime(2024, 1, 2, 3, 4, 5, 500000),
       datetime.date(2024, 1, 2), datetime.time(3, 4, 5)))
check("offset", row[13].utcoffset(), datetime.timedelta(hours=2))
long = "x" * 9000
cur.execute("SELECT %s AS v", (long,))
check("long text", cur.fetchone()[0], long)
cur.execute("SELECT COUNT(*) AS n FROM peer_check")
check("names", [d[0] for d in cur.description], ["n"])
try:
    cur.execute("SELECT * FROM missing")
    failed.append("missing table accepted")
except pytds.ProgrammingError as e:
    check("error number", e.number, 208)

tx = connect(autocommit=True)
tc = tx.cursor()
tc.execute("BEGIN TRANSACTION")
tc.execute("INSERT INTO peer_check (id) VALUES (2)")
tc.execute("ROLLBACK TRANSACTION")
cur.execute("SELECT COUNT(*) FROM peer_check")
check("rolled back", cur.fetchone()[0], 1)
tx.close()
# Without autocommit the client begins, commits and rolls back by transaction requests.
tx = connect("Zarn-secret1", autocommit=False)
tc = tx.cursor()
tc.execute("INSERT INTO peer_check (id) VALUES (3)")
tx.rollback()
tc.execute("INSERT INTO peer_check (id) VALUES (4)")
tx.commit()
tx.close()
cur.execute("SELECT id FROM peer_check ORDER BY id")
check("requests", [r[0] for r in cur.fetchall()], [1, 4])
cur.execute("DROP TABLE peer_check")
conn.close()
if failed:
    print("\n".join(failed))
    sys.exit(1)
print("tds peer: pytds agrees")

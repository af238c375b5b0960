#!/usr/bin/python3
"""A TDS 7.4 stand-in for a SQL Server, for the "sqlserver" driver of the "sql" module.

Speaks pre-login (TLS when started with --tls, see below), LOGIN7 (user "zarn" with password
"Zarn-secret1", user "odd" with "p;w}d=1"; anything else fails as the server does, error
18456), SQL batches and RPC calls of sp_executesql with
typed parameters, and answers with COLMETADATA/ROW/DONE token streams, errors as ERROR
tokens. Statements run on an in-memory SQLite database shared by all connections, after a
few T-SQL forms are rewritten (N'...' literals, SCOPE_IDENTITY(), transactions, SET options).

A column's SQL Server type comes from its declared type in the CREATE TABLE (INT, BIGINT,
SMALLINT, TINYINT, BIT, FLOAT, REAL, DECIMAL, NUMERIC, MONEY, SMALLMONEY, NVARCHAR, VARCHAR,
NCHAR, VARBINARY, BINARY, UNIQUEIDENTIFIER, DATETIME, DATETIME2, SMALLDATETIME, DATE, TIME,
DATETIMEOFFSET); an expression's from its values. Values are stored as SQLite keeps them:
texts for dates and decimals ('2024-01-02 03:04:05.678', '12.50'), blobs for binary and
uniqueidentifier columns (the 16 bytes as they go on the wire).

With --tls CERT KEY the peer offers encryption as a server with a certificate does: the TLS
handshake travels inside PRELOGIN packets; a client that asks for encryption gets the whole
stream encrypted after it, one that only offers it (ENCRYPT_OFF) gets the LOGIN7 packet
encrypted and the rest in clear, one that refuses it gets clear text throughout.

usage: tds_peer.py PORT [READYFILE] [--tls CERT KEY]   (PORT 0: any free port, written to READYFILE)
"""
import datetime
import decimal
import re
import sqlite3
import ssl
import struct
import sys
import threading

import tcp_peer

PRELOGIN, LOGIN7, SQL_BATCH, RPC, REPLY, ATTENTION, TRANSACTION = 0x12, 0x10, 0x01, 0x03, 0x04, 0x06, 0x0E
# The second login has a password that a connection string must quote to carry whole.
USERS = {"zarn": "Zarn-secret1", "odd": "p;w}d=1"}
PACKET = 4096
COLLATION = b"\x09\x04\xd0\x00\x34"  # Latin1_General_CI_AS

TYPES = ("INT BIGINT SMALLINT TINYINT BIT FLOAT REAL DECIMAL NUMERIC MONEY SMALLMONEY NVARCHAR VARCHAR "
         "NCHAR CHAR NTEXT TEXT VARBINARY BINARY UNIQUEIDENTIFIER DATETIME DATETIME2 SMALLDATETIME DATE "
         "TIME DATETIMEOFFSET").split()


class Typed:
    """A stored value with the declared type of its column."""
    __slots__ = ("type", "raw", "scale")

    def __init__(self, type_, raw, scale=None):
        self.type, self.raw, self.scale = type_, raw, scale


def converter(name):
    return lambda raw: Typed(name, raw)


for _t in TYPES:
    sqlite3.register_converter(_t, converter(_t))
# DECIMAL(p, s) columns are declared to SQLite as "DECIMAL_Ss TEXT": text affinity keeps the
# digits as written, and the first word carries the scale to the converter.
for _s in range(39):
    sqlite3.register_converter("DECIMAL_S%d" % _s, (lambda s: lambda raw: Typed("DECIMAL", raw, s))(_s))

db = sqlite3.connect(":memory:", detect_types=sqlite3.PARSE_DECLTYPES, check_same_thread=False,
                     isolation_level=None)
lock = threading.RLock()
freed = threading.Condition(lock)
owner = [None]  # the connection whose transaction is open


def wait_turn(conn):
    """Other connections wait while a transaction is open, as they would for its locks."""
    if not freed.wait_for(lambda: owner[0] is None or owner[0] is conn, timeout=10):
        raise SqlError(1222, "Lock request time out period exceeded.")


class SqlError(Exception):
    def __init__(self, number, message, klass=16):
        super().__init__(message)
        self.number, self.klass = number, klass


def ucs2(s):
    return s.encode("utf-16-le")


def b_varchar(s):
    return bytes([len(s)]) + ucs2(s)


def us_varchar(s):
    return struct.pack("<H", len(s)) + ucs2(s)


# ---- tokens -------------------------------------------------------------------------------

def env_change(kind, new, old=""):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return b"\xe3" + struct.pack("<H", len(body)) + body


def tx_change(kind, descriptor):
    """ENVCHANGE of a transaction: begun (8) carries the new descriptor, ended (9, 10) the old."""
    value = bytes([8]) + descriptor
    body = bytes([kind]) + (value + b"\x00" if kind == 8 else b"\x00" + value)
    return b"\xe3" + struct.pack("<H", len(body)) + body


def done(status=0, count=None, token=0xFD):
    if count is not None:
        status |= 0x10
    return bytes([token]) + struct.pack("<HHQ", status, 0xC1, count or 0)


def error_token(number, message, klass=16, state=1):
    body = struct.pack("<iBB", number, state, klass) + us_varchar(message) + b_varchar("zarn-tds") + b_varchar("") + struct.pack("<i", 1)
    return b"\xaa" + struct.pack("<H", len(body)) + body


def login_ack():
    body = b"\x01" + bytes([0x74, 0x00, 0x00, 0x04]) + b_varchar("Microsoft SQL Server") + bytes([16, 0, 0x10, 0x00])
    return b"\xad" + struct.pack("<H", len(body)) + body


# ---- column types -------------------------------------------------------------------------

DAY0 = datetime.date(1, 1, 1)
DAY1900 = datetime.date(1900, 1, 1)


def parse_datetime(text):
    text = text.strip()
    offset = None
    m = re.match(r"^(.*?)\s*([+-])(\d\d):(\d\d)$", text)
    if m and (":" in m.group(1) or "-" in m.group(1)):
        text = m.group(1)
        offset = (int(m.group(3)) * 60 + int(m.group(4))) * (1 if m.group(2) == "+" else -1)
    for fmt in ("%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S",
                "%Y-%m-%d", "%H:%M:%S.%f", "%H:%M:%S"):
        try:
            return datetime.datetime.strptime(text, fmt), offset
        except ValueError:
            pass
    raise SqlError(241, "Conversion failed when converting date and/or time from character string.")


def time_units(t, scale=7):
    micros = ((t.hour * 60 + t.minute) * 60 + t.second) * 1000000 + t.microsecond
    return micros * 10 // (10 ** (7 - scale)) if scale <= 7 else micros


def kind_of(type_, value):
    if type_:
        return type_
    if isinstance(value, bool):
        return "BIT"
    if isinstance(value, int):
        return "INT" if -2**31 <= value < 2**31 else "BIGINT"
    if isinstance(value, float):
        return "FLOAT"
    if isinstance(value, bytes):
        return "VARBINARY"
    return "NVARCHAR"


def raw_text(raw):
    return raw.decode("utf-8") if isinstance(raw, bytes) else str(raw)


# TYPE_INFO of the kinds without a length or scale of their own (times to 100 ns).
FIXED_TYPE_INFO = {
    "UNIQUEIDENTIFIER": b"\x24\x10", "DATETIME": b"\x6f\x08", "SMALLDATETIME": b"\x6f\x04",
    "DATETIME2": b"\x2a\x07", "DATE": b"\x28", "TIME": b"\x29\x07", "DATETIMEOFFSET": b"\x2b\x07",
}


def type_info(kind, long_value, scale=0):
    if kind in ("INT", "BIGINT", "SMALLINT", "TINYINT"):
        return b"\x26" + bytes([{"INT": 4, "BIGINT": 8, "SMALLINT": 2, "TINYINT": 1}[kind]])
    if kind == "BIT":
        return b"\x68\x01"
    if kind in ("FLOAT", "REAL"):
        return b"\x6d" + bytes([8 if kind == "FLOAT" else 4])
    if kind in ("DECIMAL", "NUMERIC"):
        return b"\x6a\x11\x26" + bytes([scale])
    if kind in ("MONEY", "SMALLMONEY"):
        return b"\x6e" + bytes([8 if kind == "MONEY" else 4])
    if kind in ("VARBINARY", "BINARY"):
        return (b"\xa5" if kind == "VARBINARY" else b"\xad") + (b"\xff\xff" if long_value else struct.pack("<H", 8000))
    if kind in FIXED_TYPE_INFO:
        return FIXED_TYPE_INFO[kind]
    return b"\xe7" + (b"\xff\xff" if long_value else struct.pack("<H", 8000)) + COLLATION


def plp(data):
    if data is None:
        return b"\xff" * 8
    out = struct.pack("<Q", len(data))
    if data:
        out += struct.pack("<I", len(data)) + data
    return out + b"\x00\x00\x00\x00"


def decimal_scale(cell):
    raw = cell.raw if isinstance(cell, Typed) else cell
    if raw is None:
        return 0
    exp = decimal.Decimal(raw_text(raw)).as_tuple().exponent
    return -exp if exp < 0 else 0


def encode(kind, raw, long_value, scale=0):
    if raw is None:
        if kind in VARIABLE:
            return plp(None) if long_value else b"\xff\xff"
        return b"\x00"
    if kind in ("INT", "BIGINT", "SMALLINT", "TINYINT"):
        n = {"INT": 4, "BIGINT": 8, "SMALLINT": 2, "TINYINT": 1}[kind]
        fmt = {4: "<i", 8: "<q", 2: "<h", 1: "<B"}[n]
        v = int(raw_text(raw)) if not isinstance(raw, (int, float)) else int(raw)
        return bytes([n]) + struct.pack(fmt, v)
    if kind == "BIT":
        v = raw if isinstance(raw, (int, float)) else int(raw_text(raw))
        return b"\x01" + (b"\x01" if v else b"\x00")
    if kind in ("FLOAT", "REAL"):
        v = float(raw if isinstance(raw, (int, float)) else raw_text(raw))
        return (b"\x08" + struct.pack("<d", v)) if kind == "FLOAT" else (b"\x04" + struct.pack("<f", v))
    if kind in ("DECIMAL", "NUMERIC"):
        d = decimal.Decimal(raw_text(raw))
        n = int(abs(d).scaleb(scale))
        return b"\x11" + (b"\x01" if d >= 0 else b"\x00") + n.to_bytes(16, "little")
    if kind in ("MONEY", "SMALLMONEY"):
        n = int(decimal.Decimal(raw_text(raw)) * 10000)
        if kind == "SMALLMONEY":
            return b"\x04" + struct.pack("<i", n)
        return b"\x08" + struct.pack("<iI", n >> 32, n & 0xFFFFFFFF)
    if kind in ("VARBINARY", "BINARY"):
        data = raw if isinstance(raw, bytes) else raw_text(raw).encode()
        return plp(data) if long_value else struct.pack("<H", len(data)) + data
    if kind == "UNIQUEIDENTIFIER":
        data = raw if isinstance(raw, bytes) and len(raw) == 16 else None
        if data is None:
            raise SqlError(8169, "Conversion failed when converting from a character string to uniqueidentifier.")
        return b"\x10" + data
    if kind in ("DATETIME", "SMALLDATETIME", "DATETIME2", "DATE", "TIME", "DATETIMEOFFSET"):
        dt, offset = parse_datetime(raw_text(raw))
        if kind == "DATETIME":
            days = (dt.date() - DAY1900).days
            ticks = round(time_units(dt.time(), 6) * 300 / 1000000)
            return b"\x08" + struct.pack("<iI", days, ticks)
        if kind == "SMALLDATETIME":
            return b"\x04" + struct.pack("<HH", (dt.date() - DAY1900).days, dt.hour * 60 + dt.minute)
        date3 = ((dt.date() - DAY0).days).to_bytes(3, "little")
        time5 = time_units(dt.time()).to_bytes(5, "little")
        if kind == "DATE":
            return b"\x03" + date3
        if kind == "TIME":
            return b"\x05" + time5
        if kind == "DATETIME2":
            return b"\x08" + time5 + date3
        offset = offset or 0
        utc = dt - datetime.timedelta(minutes=offset)
        return (b"\x0a" + time_units(utc.time()).to_bytes(5, "little") + ((utc.date() - DAY0).days).to_bytes(3, "little")
                + struct.pack("<h", offset))
    text = raw_text(raw) if not isinstance(raw, (int, float)) else repr(raw)
    data = ucs2(text)
    return plp(data) if long_value else struct.pack("<H", len(data)) + data


VARIABLE = ("VARBINARY", "BINARY", "NVARCHAR", "VARCHAR", "NCHAR", "CHAR", "NTEXT", "TEXT")


def size_of(cell):
    """Bytes a text or binary cell takes on the wire (texts in UTF-16)."""
    raw = cell.raw if isinstance(cell, Typed) else cell
    if raw is None or isinstance(raw, (int, float)):
        return 0
    if isinstance(raw, bytes):
        return len(raw) * 2
    return len(raw) * 2


def result_tokens(names, rows):
    """COLMETADATA and ROW tokens of a result; each cell is a Typed or a plain SQLite value."""
    kinds, longs = [], []
    for i in range(len(names)):
        kind = None
        for r in rows:
            c = r[i]
            if isinstance(c, Typed):
                kind = c.type
                break
            if c is not None:
                kind = kind_of(None, c)
                break
        kinds.append(kind or "NVARCHAR")
        longs.append(kind in VARIABLE and any(size_of(r[i]) > 7800 for r in rows))
    # A decimal column's scale: the most fraction digits among its values.
    scales = []
    for i in range(len(names)):
        declared = [r[i].scale for r in rows if isinstance(r[i], Typed) and r[i].scale is not None]
        scales.append(declared[0] if declared else max([decimal_scale(r[i]) for r in rows] + [0])
                      if kinds[i] in ("DECIMAL", "NUMERIC") else 0)
    out = b"\x81" + struct.pack("<H", len(names))
    for name, kind, long_value, scale in zip(names, kinds, longs, scales):
        out += struct.pack("<IH", 0, 0x09) + type_info(kind, long_value, scale) + b_varchar(name)
    for r in rows:
        out += b"\xd1"
        for c, kind, long_value, scale in zip(r, kinds, longs, scales):
            out += encode(kind, c.raw if isinstance(c, Typed) else c, long_value, scale)
    return out


# ---- statements ---------------------------------------------------------------------------

def rewrite(sql):
    sql = re.sub(r"\bN'", "'", sql)
    if re.match(r"(?i)^\s*CREATE\s+TABLE", sql):
        sql = re.sub(r"(?i)\b(?:DECIMAL|NUMERIC)\s*(?:\(\s*\d+\s*(?:,\s*(\d+)\s*)?\))?",
                     lambda m: "DECIMAL_S%s TEXT" % (m.group(1) or 0), sql)
        sql = re.sub(r"(?i)\b(SMALLMONEY|MONEY|DATETIMEOFFSET|DATETIME2|DATETIME|SMALLDATETIME|DATE|TIME)\b(\s*\(\s*\d+\s*\))?",
                     lambda m: m.group(1) + " TEXT", sql)
    sql = re.sub(r"(?i)\bSCOPE_IDENTITY\(\)", "last_insert_rowid()", sql)
    sql = re.sub(r"(?i)\bNEWID\(\)", "randomblob(16)", sql)
    sql = re.sub(r"(?i)\bGETDATE\(\)", "datetime('now')", sql)
    return sql


def run_statement(conn, sql, params):
    """Runs one statement; gives the result tokens."""
    text = sql.strip().rstrip(";").strip()
    upper = text.upper()
    if not text or upper.startswith("SET ") or upper.startswith("USE "):
        return done(0)
    if re.match(r"^BEGIN\s+TRAN(SACTION)?$", upper):
        with lock:
            wait_turn(conn)
            # A nested BEGIN only counts a level, as @@TRANCOUNT does; the outer one decides.
            conn.depth = getattr(conn, "depth", 0) + 1
            if conn.in_tx:
                return done(0)
            db.execute("BEGIN")
            owner[0] = conn
            conn.in_tx = True
        return tx_change(8, struct.pack("<Q", id(conn) & 0xFFFFFFFFFFFF)) + done(0)
    m = re.match(r"^(COMMIT|ROLLBACK)(\s+TRAN(SACTION)?)?$", upper)
    if m:
        with lock:
            if not conn.in_tx:
                raise SqlError(3902 if m.group(1) == "COMMIT" else 3903,
                               "The %s TRANSACTION request has no corresponding BEGIN TRANSACTION." % m.group(1))
            conn.depth = 0 if m.group(1) == "ROLLBACK" else conn.depth - 1
            if conn.depth > 0:
                return done(0)
            db.execute(m.group(1))
            owner[0], conn.in_tx = None, False
            freed.notify_all()
        return tx_change(9 if m.group(1) == "COMMIT" else 10, struct.pack("<Q", id(conn) & 0xFFFFFFFFFFFF)) + done(0)
    with lock:
        wait_turn(conn)
        try:
            cur = db.execute(rewrite(text), params)
        except sqlite3.Error as e:
            message = str(e)
            number = 208 if "no such table" in message else 2627 if "UNIQUE" in message else 102
            raise SqlError(number, message)
        if cur.description is not None:
            names = [d[0] for d in cur.description]
            rows = cur.fetchall()
            return result_tokens(names, rows) + done(0, len(rows))
        return done(0, max(cur.rowcount, 0))


def split_statements(sql):
    """The statements of a batch: split at semicolons outside quotes and brackets."""
    out, cur, quote = [], "", None
    for ch in sql:
        if quote:
            cur += ch
            if ch == quote:
                quote = None
        elif ch in "'\"[":
            quote = "]" if ch == "[" else ch
            cur += ch
        elif ch == ";":
            out.append(cur)
            cur = ""
        else:
            cur += ch
    out.append(cur)
    return [x for x in out if x.strip()] or [""]


def run_batch(conn, sql, params, final_token=0xFD):
    """Runs each statement of a batch; the batch stops at the first failure."""
    more = 0x01 if final_token == 0xFF else 0x00
    body = b""
    statements = split_statements(sql)
    for n, statement in enumerate(statements):
        try:
            part = run_statement(conn, statement, params)
        except SqlError as e:
            return body + error_token(e.number, str(e), e.klass) + done(0x02 | more, token=final_token)
        except Exception as e:  # a request the peer cannot serve must not end the connection
            return body + error_token(50000, str(e)) + done(0x02 | more, token=final_token)
        # Every statement ends with its DONE (DONEINPROC inside a procedure); all but the last
        # of a batch are marked as followed by more.
        status, = struct.unpack_from("<H", part, len(part) - 12)
        if n < len(statements) - 1:
            status |= 0x01
        status |= more
        body += part[:-13] + bytes([final_token]) + struct.pack("<H", status) + part[-10:]
    return body


# ---- requests -----------------------------------------------------------------------------

def skip_all_headers(data):
    total, = struct.unpack_from("<I", data, 0)
    return data[total:]


def read_type_value(data, p):
    """One RPC parameter: TYPE_INFO then value; gives (python value, new position)."""
    t = data[p]
    p += 1
    if t in (0x26, 0x68, 0x6D, 0x24, 0x6E, 0x6F):  # INTN, BITN, FLTN, GUID, MONEYN, DATETIMN
        p += 1
        n = data[p]
        p += 1
        raw = data[p:p + n]
        p += n
        if n == 0:
            return None, p
        if t == 0x26:
            return int.from_bytes(raw, "little", signed=True), p
        if t == 0x68:
            return raw[0] != 0, p
        if t == 0x6D:
            return struct.unpack("<d" if n == 8 else "<f", raw)[0], p
        if t == 0x24:
            return bytes(raw), p
        if t == 0x6E:
            v = struct.unpack("<iI", raw) if n == 8 else (0, struct.unpack("<i", raw)[0])
            return str(decimal.Decimal((v[0] << 32) | v[1]) / 10000), p
        days, ticks = struct.unpack("<iI", raw)
        dt = datetime.datetime.combine(DAY1900 + datetime.timedelta(days=days), datetime.time()) + \
            datetime.timedelta(microseconds=ticks * 1000000 // 300)
        return dt.strftime("%Y-%m-%d %H:%M:%S.%f")[:-3], p
    if t in (0x6A, 0x6C):  # DECIMALN, NUMERICN
        p += 1
        _, scale = data[p], data[p + 1]
        p += 2
        n = data[p]
        p += 1
        if n == 0:
            return None, p
        sign, mag = data[p], int.from_bytes(data[p + 1:p + n], "little")
        p += n
        d = decimal.Decimal(mag).scaleb(-scale)
        return str(d if sign else -d), p
    if t in (0x2A, 0x29, 0x2B, 0x28):  # DATETIME2N, TIMEN, DATETIMEOFFSETN, DATEN
        scale = 0
        if t != 0x28:
            scale = data[p]
            p += 1
        n = data[p]
        p += 1
        raw = data[p:p + n]
        p += n
        if n == 0:
            return None, p
        tlen = n - 3 if t == 0x2A else n if t == 0x29 else n - 5 if t == 0x2B else 0
        units = int.from_bytes(raw[:tlen], "little") if tlen else 0
        micros = units * 10 ** 6 // 10 ** scale if scale else units * 10 ** 6
        tm = (datetime.datetime.min + datetime.timedelta(microseconds=micros)).time()
        if t == 0x29:
            return tm.strftime("%H:%M:%S.%f"), p
        days = int.from_bytes(raw[tlen:tlen + 3], "little")
        date = DAY0 + datetime.timedelta(days=days)
        if t == 0x28:
            return date.isoformat(), p
        dt = datetime.datetime.combine(date, tm)
        if t == 0x2B:
            off, = struct.unpack("<h", raw[tlen + 3:tlen + 5])
            dt += datetime.timedelta(minutes=off)
            return dt.strftime("%Y-%m-%d %H:%M:%S.%f") + "%+03d:%02d" % (off // 60 if off >= 0 else -((-off) // 60), abs(off) % 60), p
        return dt.strftime("%Y-%m-%d %H:%M:%S.%f"), p
    if t in (0xE7, 0xA7, 0xEF, 0xAF, 0xA5, 0xAD):  # NVARCHAR, VARCHAR, NCHAR, CHAR, VARBINARY, BINARY
        maxlen, = struct.unpack_from("<H", data, p)
        p += 2
        if t in (0xE7, 0xA7, 0xEF, 0xAF):
            p += 5
        if maxlen == 0xFFFF:
            total, = struct.unpack_from("<Q", data, p)
            p += 8
            if total == 0xFFFFFFFFFFFFFFFF:
                return None, p
            chunks = b""
            while True:
                n, = struct.unpack_from("<I", data, p)
                p += 4
                if n == 0:
                    break
                chunks += data[p:p + n]
                p += n
            raw = chunks
        else:
            n, = struct.unpack_from("<H", data, p)
            p += 2
            if n == 0xFFFF:
                return None, p
            raw = data[p:p + n]
            p += n
        if t in (0xE7, 0xEF):
            return raw.decode("utf-16-le"), p
        if t in (0xA7, 0xAF):
            return raw.decode("latin-1"), p
        return bytes(raw), p
    if t in (0x63, 0x23, 0x22):  # NTEXT, TEXT, IMAGE: in a parameter, a length and the bytes
        p += 4
        if t != 0x22:
            p += 5
        size, = struct.unpack_from("<i", data, p)
        p += 4
        if size < 0:
            return None, p
        raw = data[p:p + size]
        p += size
        return (raw.decode("utf-16-le") if t == 0x63 else raw.decode("latin-1") if t == 0x23 else bytes(raw)), p
    if t == 0x1F:  # NULLTYPE
        return None, p
    raise SqlError(8016, "The incoming parameter has an invalid data type 0x%02x." % t)


def run_rpc(conn, data):
    data = skip_all_headers(data)
    p = 0
    n, = struct.unpack_from("<H", data, p)
    p += 2
    if n == 0xFFFF:
        proc, = struct.unpack_from("<H", data, p)
        p += 2
        name = {10: "sp_executesql"}.get(proc, "#%d" % proc)
    else:
        name = data[p:p + 2 * n].decode("utf-16-le")
        p += 2 * n
    p += 2  # option flags
    params = []
    try:
        while p < len(data):
            n = data[p]
            p += 1
            pname = data[p:p + 2 * n].decode("utf-16-le")
            p += 2 * n + 1  # status flags
            value, p = read_type_value(data, p)
            params.append((pname, value))
    except SqlError as e:
        return error_token(e.number, str(e)) + done(0x02, token=0xFE)
    except (IndexError, struct.error, UnicodeDecodeError):
        return error_token(8016, "The RPC request is malformed.") + done(0x02, token=0xFE)
    if name.lower() != "sp_executesql" or not params:
        return error_token(2812, "Could not find stored procedure '%s'." % name) + done(0x02, token=0xFE)
    sql = params[0][1] or ""
    bound = {}
    for i, (pname, value) in enumerate(params[2:], 1):
        bound[(pname or "@P%d" % i).lstrip("@")] = value
    body = run_batch(conn, sql, bound, final_token=0xFF)
    failed = body.endswith(done(0x03, token=0xFF))
    return body + b"\x79" + struct.pack("<i", 1 if failed else 0) + done(0x02 if failed else 0, token=0xFE)


def run_transaction(conn, data):
    """A transaction manager request: begin (5), commit (7) or roll back (8)."""
    data = skip_all_headers(data)
    request, = struct.unpack_from("<H", data, 0)
    statement = {5: "BEGIN TRANSACTION", 7: "COMMIT TRANSACTION", 8: "ROLLBACK TRANSACTION"}.get(request)
    if statement is None:
        return error_token(50000, "the peer does not serve transaction request %d" % request) + done(0x02)
    reply = run_batch(conn, statement, {})
    # Commit and rollback may ask for a new transaction at once: the flag after their name.
    if request in (7, 8) and len(data) > 2:
        at = 3 + 2 * data[2]
        if at < len(data) and data[at] & 1 and not conn.in_tx and reply.endswith(done(0)):
            # One reply: both changes of the transaction, then a single DONE.
            reply = reply[:-13] + run_batch(conn, "BEGIN TRANSACTION", {})
    return reply


def decode_password(raw):
    return bytes((((b ^ 0xA5) << 4) & 0xF0) | (((b ^ 0xA5) >> 4) & 0x0F) for b in raw).decode("utf-16-le")


def run_login(data):
    def field(at):
        off, n = struct.unpack_from("<HH", data, at)
        return data[off:off + 2 * n]
    user = field(36 + 4).decode("utf-16-le")
    password = decode_password(field(36 + 8))
    database = field(36 + 32).decode("utf-16-le")
    if USERS.get(user) != password:
        return False, error_token(18456, "Login failed for user '%s'." % user, 14) + done(0x02)
    return True, (login_ack() + env_change(1, database or "master", "master")
                  + env_change(4, str(PACKET), str(PACKET)) + done(0))


# Pre-login ENCRYPTION values.
ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP, ENCRYPT_REQ = 0, 1, 2, 3
TLS_CONTEXT = None  # an ssl.SSLContext when started with --tls


def client_encryption(data):
    """The ENCRYPTION option of a client's PRELOGIN message."""
    p = 0
    while p + 5 <= len(data) and data[p] != 0xFF:
        token, off, n = struct.unpack_from(">BHH", data, p)
        if token == 1 and n >= 1 and off < len(data):
            return data[off]
        p += 5
    return ENCRYPT_NOT_SUP


def negotiated(client):
    if TLS_CONTEXT is None or client == ENCRYPT_NOT_SUP:
        return ENCRYPT_NOT_SUP
    return ENCRYPT_OFF if client == ENCRYPT_OFF else ENCRYPT_ON


def prelogin_reply(encryption=ENCRYPT_NOT_SUP):
    options = [(0, b"\x10\x00\x10\x00\x00\x00"), (1, bytes([encryption])), (2, b"\x00"), (3, b""), (4, b"\x00")]
    head_len = 5 * len(options) + 1
    head, body = b"", b""
    for token, value in options:
        head += struct.pack(">BHH", token, head_len + len(body), len(value))
        body += value
    return head + b"\xff" + body


class Handler(tcp_peer.Handler):
    tls = None  # the TLS session while the stream is encrypted

    def read(self, n):
        if self.tls is None:
            return super().read(n)
        while len(self.clear) < n:
            try:
                self.clear += self.tls.read(65536)
            except ssl.SSLWantReadError:
                chunk = self.request.recv(65536)
                if not chunk:
                    raise EOFError
                self.incoming.write(chunk)
            except ssl.SSLZeroReturnError:
                raise EOFError
        data, self.clear = self.clear[:n], self.clear[n:]
        return data

    def write(self, data):
        if self.tls is None:
            self.request.sendall(data)
            return
        self.tls.write(data)
        self.request.sendall(self.outgoing.read())

    def read_message(self):
        data, kind = b"", None
        while True:
            kind, status, length, _, _, _ = struct.unpack(">BBHHBB", self.read(8))
            data += self.read(length - 8)
            if status & 0x01:
                return kind, data

    def send(self, payload, kind=REPLY):
        step = PACKET - 8
        chunks = [payload[i:i + step] for i in range(0, len(payload), step)] or [b""]
        for i, chunk in enumerate(chunks):
            status = 0x01 if i == len(chunks) - 1 else 0x00
            self.write(struct.pack(">BBHHBB", kind, status, len(chunk) + 8, 0, (i + 1) & 0xFF, 0) + chunk)

    def handshake(self):
        """The TLS handshake, its records carried in PRELOGIN messages both ways."""
        self.incoming, self.outgoing, self.clear = ssl.MemoryBIO(), ssl.MemoryBIO(), b""
        tls = TLS_CONTEXT.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            kind, data = self.read_message()
            if kind != PRELOGIN:
                raise EOFError
            self.incoming.write(data)
            try:
                tls.do_handshake()
                finished = True
            except ssl.SSLWantReadError:
                finished = False
            out = self.outgoing.read()
            if out:
                self.send(out, PRELOGIN)
            if finished:
                return tls

    def handle(self):
        self.in_tx = False
        logged_in = False
        login_only = False
        try:
            while True:
                kind, data = self.read_message()
                if login_only:  # the login came encrypted, the rest comes in clear
                    self.tls, login_only = None, False
                if kind == PRELOGIN and not logged_in and self.tls is None:
                    encryption = negotiated(client_encryption(data))
                    self.send(prelogin_reply(encryption))
                    if encryption != ENCRYPT_NOT_SUP:
                        tls = self.handshake()
                        self.tls, login_only = tls, encryption == ENCRYPT_OFF
                elif kind == LOGIN7:
                    logged_in, reply = run_login(data)
                    self.send(reply)
                    if not logged_in:
                        return
                elif not logged_in:
                    return
                elif kind == SQL_BATCH:
                    self.send(run_batch(self, skip_all_headers(data).decode("utf-16-le"), {}))
                elif kind == RPC:
                    self.send(run_rpc(self, data))
                elif kind == TRANSACTION:
                    self.send(run_transaction(self, data))
                elif kind == ATTENTION:
                    self.send(done(0x20))
                else:
                    return
        except (EOFError, ConnectionError, OSError):
            return
        finally:
            with lock:
                if owner[0] is self:
                    db.execute("ROLLBACK")
                    owner[0] = None
                    freed.notify_all()


if __name__ == "__main__":
    if "--tls" in sys.argv:
        at = sys.argv.index("--tls")
        TLS_CONTEXT = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # TDS 7.x servers speak TLS 1.2 at most inside pre-login.
        TLS_CONTEXT.maximum_version = ssl.TLSVersion.TLSv1_2
        TLS_CONTEXT.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])
        del sys.argv[at:at + 3]
    tcp_peer.serve(Handler)

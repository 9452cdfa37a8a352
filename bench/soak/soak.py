#!/usr/bin/env python3
"""Soak: minutes of mixed traffic against a fresh server, over loopback only.

usage: bench/soak/soak.py BINARY [SECONDS]   (SECONDS defaults to 120)
environment: CONNECTIONS (clients at once, default 64), SEED (default: time)

Starts BINARY on a free loopback port with key K and secret S, then CONNECTIONS
client threads each open a connection, run a random number of exchanges on it
and start over, until the time is up. Exchanges: verified (200, the token
echoed), refused (500), 404, malformed (400, the server closes), bodies by
length, chunked and as forms, several requests pipelined in one write, and
Connection: close; about one in eight of those the server does not close on
goes out in pieces. Every answer is
checked byte for byte (Date masked), and so are the console line counts: one
"come" line per request that reached the request entry, one diagnostic per
refusal. At the end the server's resident memory and descriptor count are
compared with the start. Prints the figures; exits 1 when anything was wrong.
"""
import base64
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

KEY, SECRET = "K", "S"
AUTH = b"Authorization: Basic " + base64.b64encode(f"{KEY}:{SECRET}".encode()) + b"\r\n"
WRONG = b"Authorization: Basic " + base64.b64encode(f"{KEY}:wrong".encode()) + b"\r\n"
BAD = (b"HTTP/1.1 400 Bad Request\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
       b"Content-Length: 26\r\nConnection: close\r\n\r\nError when parsing request")
DATE = re.compile(rb"Date: [^\r]*\r\n")
WAIT = 10.0  # seconds any one read may wait


def answer(status, body=b"", fields=b""):
    return (b"HTTP/1.1 " + status + b"\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf8\r\n" +
            b"Content-Length: %d\r\n" % len(body) + fields + b"\r\n" + body)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# --- Exchanges: each returns (bytes to send, expected answers, server closes,
# --- requests that reach the request entry, refusals logged).

def verified(rng):
    token = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(rng.randint(0, 40)))
    req = b"GET /my/callback/api?echostr=" + token.encode() + b" HTTP/1.1\r\n" + AUTH + b"\r\n"
    return req, answer(b"200 OK", token.encode()), False, 1, 0


def refused(rng):
    req = b"GET /my/callback/api?echostr=x HTTP/1.1\r\n" + (WRONG if rng.random() < 0.5 else b"") + b"\r\n"
    return req, answer(b"500 Internal Server Error"), False, 1, 0


def not_found(rng):
    return b"GET /other/%d HTTP/1.1\r\n\r\n" % rng.randint(0, 10**6), answer(b"404 Not Found"), False, 1, 0


def malformed(rng):
    chunked = b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
    req = rng.choice([
        b"GET\r\n\r\n",
        b" GET / HTTP/1.1\r\n\r\n",
        b"POST /x HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello",
        chunked + b"5x\r\nhello\r\n0\r\n\r\n",
        chunked + b"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n",
        b"GET /x HTTP/1.1\r\nX-Pad: " + b"p" * 10000 + b"\r\n\r\n",
    ])
    expected = BAD
    if req.startswith(b"GET /x HTTP/1.1\r\nX-Pad"):
        expected = (b"HTTP/1.1 431 Request Header Fields Too Large\r\nServer: cbapi\r\nDate: *\r\n"
                    b"Content-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
                    b"Too big request header")
    return req, expected, True, 0, 1


def length_body(rng):
    body = os.urandom(rng.randint(0, 20000))
    req = b"POST /x HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    return req, answer(b"404 Not Found"), False, 1, 0


def chunked_body(rng):
    chunks = b""
    for _ in range(rng.randint(0, 6)):
        data = os.urandom(rng.randint(1, 3000))
        chunks += b"%x\r\n" % len(data) + data + b"\r\n"
    req = b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n"
    return req, answer(b"404 Not Found"), False, 1, 0


def form_body(rng):
    value = "v" * rng.randint(0, 2000)
    form = ("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + value + "\r\n--XyZ--\r\n").encode()
    req = (b"POST /x HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: %d\r\n\r\n" %
           len(form) + form)
    return req, answer(b"404 Not Found"), False, 1, 0


def pipelined(rng):
    reqs, answers = b"", b""
    n = rng.randint(2, 16)
    for _ in range(n):
        req, ans, _, _, _ = rng.choice([verified, refused, not_found, length_body, chunked_body])(rng)
        reqs += req
        answers += ans
    return reqs, answers, False, n, 0


def closing(rng):
    req = b"GET /bye HTTP/1.1\r\nConnection: close\r\n\r\n"
    return req, answer(b"404 Not Found", fields=b"Connection: close\r\n"), True, 1, 0


KINDS = [(verified, 30), (refused, 10), (not_found, 15), (malformed, 5), (length_body, 10), (chunked_body, 10),
         (form_body, 5), (pipelined, 10), (closing, 5)]


def complete_answers(got):
    """How many whole answers `got` begins with (every answer has Content-Length)."""
    pos = n = 0
    while True:
        end = got.find(b"\r\n\r\n", pos)
        if end < 0:
            return n
        m = re.search(rb"Content-Length: (\d+)\r\n", got[pos:end + 2])
        length = int(m.group(1)) if m else 0
        if len(got) < end + 4 + length:
            return n
        pos, n = end + 4 + length, n + 1


class Totals:
    def __init__(self):
        self.lock = threading.Lock()
        self.exchanges = {kind.__name__: 0 for kind, _ in KINDS}
        self.answers = 0
        self.entries = 0
        self.refusals = 0
        self.connections = 0
        self.faults = []

    def fault(self, text):
        with self.lock:
            self.faults.append(text)


def client(port, deadline, seed, totals):
    rng = random.Random(seed)
    kinds, weights = zip(*KINDS)
    while time.monotonic() < deadline:
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with totals.lock:
            totals.connections += 1
        for _ in range(rng.randint(1, 30)):
            if time.monotonic() >= deadline:
                break
            kind = rng.choices(kinds, weights)[0]
            req, expected, closes, entries, refusals = kind(rng)
            try:
                # In up to four pieces, a moment apart; not a request the server
                # may refuse (and close on) before the last piece.
                if rng.random() < 0.125 and len(req) > 1 and not closes:
                    at = 0
                    for cut in sorted(rng.sample(range(1, len(req)), min(3, len(req) - 1))) + [len(req)]:
                        s.sendall(req[at:cut])
                        at = cut
                        time.sleep(0.002)
                else:
                    s.sendall(req)
                got = read(s, expected.count(b"HTTP/1.1 "), closes)
            except OSError as e:
                totals.fault(f"{kind.__name__}: {e!r}")
                break
            got = DATE.sub(b"Date: *\r\n", got)
            with totals.lock:
                totals.exchanges[kind.__name__] += 1
                totals.answers += expected.count(b"HTTP/1.1 ")
                totals.entries += entries
                totals.refusals += refusals
            if got != expected:
                totals.fault(f"{kind.__name__}: sent {req[:200]!r}, got {got[:300]!r}, want {expected[:300]!r}")
                break
            if closes:
                break
        s.close()


def read(s, count, until_close):
    got = b""
    end = time.monotonic() + WAIT
    while until_close or complete_answers(got) < count:
        if time.monotonic() > end:
            raise OSError("timed out with %d bytes" % len(got))
        s.settimeout(max(0.01, end - time.monotonic()))
        data = s.recv(65536)
        if not data:
            if until_close:
                break
            raise OSError("closed after %d bytes" % len(got))
        got += data
    return got


def main():
    binary = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
    clients = int(os.environ.get("CONNECTIONS", "64"))
    seed = int(os.environ.get("SEED", str(int(time.time()))))

    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    server = subprocess.Popen([binary, f"-listen_addr=127.0.0.1:{port}", f"-key={KEY}", f"-secret={SECRET}"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    lines = {"come": 0, "out": 0, "err": 0}
    first_err = []

    def pump(stream, name):
        for line in stream:
            lines[name] += 1
            if name == "out" and line.startswith(b"come "):
                lines["come"] += 1
            if name == "err" and b"error when serving connection" not in line and len(first_err) < 5:
                first_err.append(line)

    threading.Thread(target=pump, args=(server.stdout, "out"), daemon=True).start()
    threading.Thread(target=pump, args=(server.stderr, "err"), daemon=True).start()
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.01)
    time.sleep(0.2)
    banner_lines = lines["out"]
    start_rss, start_fds = rss_kib(server.pid), descriptors(server.pid)

    totals = Totals()
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=client, args=(port, deadline, seed + i, totals)) for i in range(clients)]
    began = time.monotonic()
    for t in threads:
        t.start()
    # Resident memory once every kind of exchange has run a while: from then
    # on it must stay flat.
    warm_at = began + min(10.0, seconds / 10)
    warm_rss = None
    samples = []
    while any(t.is_alive() for t in threads):
        samples.append((rss_kib(server.pid), descriptors(server.pid)))
        if warm_rss is None and time.monotonic() >= warm_at:
            warm_rss = samples[-1][0]
        time.sleep(1)
    if warm_rss is None:
        warm_rss = samples[-1][0] if samples else start_rss
    for t in threads:
        t.join()
    took = time.monotonic() - began

    # Every client has closed: the server's descriptors come back.
    end_fds = descriptors(server.pid)
    for _ in range(100):
        if end_fds == start_fds:
            break
        time.sleep(0.05)
        end_fds = descriptors(server.pid)
    time.sleep(1)  # the last console lines
    end_rss = rss_kib(server.pid)
    alive = server.poll() is None
    server.kill()
    server.wait()

    f = totals.faults
    if lines["come"] != totals.entries:
        f.append(f"{lines['come']} 'come' lines for {totals.entries} requests that reached the request entry")
    if lines["err"] != totals.refusals:
        f.append(f"{lines['err']} diagnostics for {totals.refusals} refusals")
    if first_err:
        f.append(f"unexpected diagnostics: {first_err!r}")
    if end_fds != start_fds:
        f.append(f"descriptors {start_fds} at the start, {end_fds} at the end")
    # Buffers kept on the free lists for the clients' peak count are not a
    # leak; growth after the warm-up is.
    allowed = start_rss + max(4096, clients * 64)
    if end_rss > allowed:
        f.append(f"resident memory {start_rss} KiB at the start, {end_rss} KiB at the end (allowed {allowed})")
    if end_rss > warm_rss + 2048:
        f.append(f"resident memory {warm_rss} KiB after the warm-up, {end_rss} KiB at the end")
    if not alive:
        f.append("the server ended during the soak")

    peak_rss = max((r for r, _ in samples), default=start_rss)
    peak_fds = max((d for _, d in samples), default=start_fds)
    print(f"soak: {took:.0f} s, {clients} clients, seed {seed}, server pid {server.pid}")
    print(f"  connections {totals.connections}, answers {totals.answers} ({totals.answers / took:.0f}/s)")
    print("  exchanges: " + ", ".join(f"{k} {v}" for k, v in totals.exchanges.items()))
    print(f"  console: {lines['come']} 'come' lines, {lines['out'] - banner_lines} stdout lines, "
          f"{lines['err']} diagnostics")
    print(f"  resident memory KiB: start {start_rss}, after warm-up {warm_rss}, peak {peak_rss}, end {end_rss}")
    print(f"  descriptors: start {start_fds}, peak {peak_fds}, end {end_fds}")
    if f:
        print(f"FAULTS ({len(f)}):")
        for text in f[:20]:
            print("  " + text)
        return 1
    print("  every answer right")
    return 0


if __name__ == "__main__":
    sys.exit(main())

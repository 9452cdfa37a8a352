#!/usr/bin/env python3
"""Soak: minutes of mixed traffic against a fresh server, over loopback only.

usage: bench/soak/soak.py BINARY [SECONDS] [--faults SHIM]   (SECONDS defaults to 120)
environment: CONNECTIONS (clients at once, default 64), SEED (default: time);
with --faults also FAULT_SEND, FAULT_RECV, FAULT_WRITE, FAULT_HARD,
FAULT_ACCEPT, FAULT_EPOLL (rates per call, see tests/fault/fault_shim.c;
defaults below in FAULT_RATES)

Starts BINARY on a loopback port the kernel chooses with key K and secret S,
waits until it listens and its banner has been read, then CONNECTIONS
client threads each open a connection, run a random number of exchanges on it
and start over, until the time is up. Exchanges: verified (200, the token
echoed), refused (500, wrong or no credentials), 404, malformed (400, the
server closes), bodies by length, chunked and as forms, several requests
pipelined in one write, and Connection: close; about one in eight of those
the server does not close on goes out in pieces. Every request names its
connection in its URI, so that each console line is traced to it.

Checked: every answer byte for byte (Date masked); every console line whole
and of a known form; per connection, one "come" line per request that
reached the request entry, and the lines that follow it (the check's lines
for the callback path) exactly once; one diagnostic per refusal, naming the
connection's port. At the end the server's resident memory and socket count
are compared with the start. Prints the figures; exits 1 when anything was
wrong.

With --faults, SHIM (tests/fault/fault_shim.c) is preloaded into the server
with the seed SEED, and its standard output is a stream socket: a fraction of its send, recv, console write, accept4 and
epoll_wait calls fail with EINTR or EAGAIN or are cut short, none of which
may change an answer or a console line; a few send and recv calls fail with
ENOBUFS or ENOMEM, which may cost that one connection (the shim's log names
its port). For such a cut connection the bytes it got must still begin the
right answers, its "come" lines lie between the requests answered and those
sent, and it may have one diagnostic more. Every injected accept failure
must give one "Temporary error when accepting" line, and once the clients
have gone the server must be idle (no loop spinning on injected failures).
"""
import base64
import collections
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

KEY, SECRET = "K", "S"
AUTH = b"Authorization: Basic " + base64.b64encode(f"{KEY}:{SECRET}".encode()) + b"\r\n"
WRONG = b"Authorization: Basic " + base64.b64encode(f"{KEY}:wrong".encode()) + b"\r\n"
BAD = (b"HTTP/1.1 400 Bad Request\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf-8\r\n"
       b"Content-Length: 26\r\nConnection: close\r\n\r\nError when parsing request")
DATE = re.compile(rb"Date: [^\r]*\r\n")
CUT_DATE = re.compile(rb"Date: [^\r]*\r?\Z")  # an answer cut inside its Date
WAIT = 10.0  # seconds any one read may wait
LINGER_RESET = (1).to_bytes(4, sys.byteorder) + (0).to_bytes(4, sys.byteorder)  # struct linger {1, 0}

# Rates per call for --faults, unless the environment sets them. Each injected
# accept4 failure pauses accepting for a second, by the server's design; so
# does an EAGAIN of epoll_wait, a failure the kernel never gives and the
# server cannot explain, for that I/O thread: it is left out here.
FAULT_RATES = {"FAULT_SEND": "0.05", "FAULT_RECV": "0.05", "FAULT_WRITE": "0.03", "FAULT_HARD": "0.0003",
               "FAULT_ACCEPT": "0.0002", "FAULT_EPOLL": "eintr:0.02,empty:0.01"}


def answer(status, body=b"", fields=b""):
    return (b"HTTP/1.1 " + status + b"\r\nServer: cbapi\r\nDate: *\r\nContent-Type: text/plain; charset=utf8\r\n" +
            b"Content-Length: %d\r\n" % len(body) + fields + b"\r\n" + body)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def sockets(pid):
    """The server's open sockets: the listener and its connections. Its other
    descriptors include each writing thread's own console descriptions, opened
    at that thread's first line."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            n += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return n


def tcp_sockets(pid):
    """The server's TCP sockets as (local port, state) pairs, state as the
    kernel's tables write it ("0A": listening): its descriptors' sockets
    looked up in the tables of its network namespace."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    found = []
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if len(fields) > 9 and fields[9] in inodes:
                found.append((int(fields[1].rsplit(":", 1)[1], 16), fields[3]))
    return found


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


# --- Exchanges: each takes the random source and the connection's tag and
# --- returns (bytes to send, expected answers, server closes, requests that
# --- reach the request entry, refusals logged).

def verified(rng, tag):
    token = tag + "-v-" + "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(rng.randint(0, 40)))
    req = b"GET /my/callback/api?echostr=" + token.encode() + b" HTTP/1.1\r\n" + AUTH + b"\r\n"
    return req, answer(b"200 OK", token.encode()), False, 1, 0


def refused(rng, tag):
    wrong = rng.random() < 0.5
    req = (b"GET /my/callback/api?echostr=" + tag.encode() + (b"-w" if wrong else b"-n") + b" HTTP/1.1\r\n" +
           (WRONG if wrong else b"") + b"\r\n")
    return req, answer(b"500 Internal Server Error"), False, 1, 0


def not_found(rng, tag):
    return b"GET /other/%s-x-%d HTTP/1.1\r\n\r\n" % (tag.encode(), rng.randint(0, 10**6)), answer(b"404 Not Found"), \
        False, 1, 0


def malformed(rng, tag):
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


def length_body(rng, tag):
    body = os.urandom(rng.randint(0, 20000))
    req = b"POST /x/%s-x HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (tag.encode(), len(body)) + body
    return req, answer(b"404 Not Found"), False, 1, 0


def chunked_body(rng, tag):
    chunks = b""
    for _ in range(rng.randint(0, 6)):
        data = os.urandom(rng.randint(1, 3000))
        chunks += b"%x\r\n" % len(data) + data + b"\r\n"
    req = b"POST /x/%s-x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" % tag.encode() + chunks + b"0\r\n\r\n"
    return req, answer(b"404 Not Found"), False, 1, 0


def form_body(rng, tag):
    value = "v" * rng.randint(0, 2000)
    form = ("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + value + "\r\n--XyZ--\r\n").encode()
    req = (b"POST /x/%s-x HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: %d\r\n\r\n" %
           (tag.encode(), len(form)) + form)
    return req, answer(b"404 Not Found"), False, 1, 0


def pipelined(rng, tag):
    reqs, answers = b"", b""
    n = rng.randint(2, 16)
    for _ in range(n):
        req, ans, _, _, _ = rng.choice([verified, refused, not_found, length_body, chunked_body])(rng, tag)
        reqs += req
        answers += ans
    return reqs, answers, False, n, 0


def closing(rng, tag):
    req = b"GET /bye/%s-x HTTP/1.1\r\nConnection: close\r\n\r\n" % tag.encode()
    return req, answer(b"404 Not Found", fields=b"Connection: close\r\n"), True, 1, 0


KINDS = [(verified, 30), (refused, 10), (not_found, 15), (malformed, 5), (length_body, 10), (chunked_body, 10),
         (form_body, 5), (pipelined, 10), (closing, 5)]


def answer_ends(got):
    """Where each whole answer `got` begins with ends (every answer has
    Content-Length)."""
    pos, ends = 0, []
    while True:
        end = got.find(b"\r\n\r\n", pos)
        if end < 0:
            return ends
        m = re.search(rb"Content-Length: (\d+)\r\n", got[pos:end + 2])
        length = int(m.group(1)) if m else 0
        if len(got) < end + 4 + length:
            return ends
        pos = end + 4 + length
        ends.append(pos)


def complete_answers(got):
    """How many whole answers `got` begins with."""
    return len(answer_ends(got))


def cut_short(got, expected):
    """Whether `got` is what a connection cut by a failed call may get instead
    of `expected`: a beginning of the right answers, or the right answers up
    to one and then (a beginning of) the 400, as for a head cut short (the
    read failed while a head had partly arrived)."""
    if expected.startswith(got):
        return True
    return any(got[:end] == expected[:end] and BAD.startswith(got[end:])
               for end in [0] + answer_ends(expected) if end < len(got))


class Conn:
    """What one client connection sent and got."""
    __slots__ = ("tag", "port", "log_at", "sent_entries", "answered_entries", "sent_refusals", "refusals", "cut",
                 "failed")

    def __init__(self, tag, port, log_at):
        self.tag, self.port, self.log_at = tag, port, log_at
        self.sent_entries = self.answered_entries = 0  # requests that reach the entry: sent, answered
        self.sent_refusals = self.refusals = 0  # refusals: sent, answered
        self.cut = False  # the shim failed a call on it with a hard error
        self.failed = False  # it got a wrong answer, reported as such


class FaultLog:
    """The shim's log: one line per hard fault ("send ENOBUFS 127.0.0.1:PORT"),
    per accept fault ("accept4 EMFILE") and per EAGAIN of epoll_wait, each
    with its offset in the file."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.entries = []  # (offset, call, error, port or None)
        self.read_to = 0

    def size(self):
        try:
            return os.path.getsize(self.path)
        except OSError:
            return 0

    def refresh(self):
        with self.lock:
            with open(self.path, "rb") as f:
                f.seek(self.read_to)
                data = f.read()
            end = data.rfind(b"\n") + 1
            at = self.read_to
            for line in data[:end].split(b"\n")[:-1]:
                parts = line.decode().split()
                port = int(parts[2].rsplit(":", 1)[1]) if len(parts) > 2 else None
                self.entries.append((at, parts[0], parts[1], port))
                at += len(line) + 1
            self.read_to += end
            return list(self.entries)

    def hits(self, port, since):
        return [e for e in self.refresh() if e[3] == port and e[0] >= since]


class Totals:
    def __init__(self):
        self.lock = threading.Lock()
        self.exchanges = {kind.__name__: 0 for kind, _ in KINDS}
        self.answers = 0
        self.conns = []
        self.cut_seen = 0
        self.faults = []

    def fault(self, text):
        with self.lock:
            self.faults.append(text)


def client(port, deadline, seed, index, totals, fault_log):
    rng = random.Random(seed)
    kinds, weights = zip(*KINDS)
    number = 0
    while time.monotonic() < deadline:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        except OSError as e:
            totals.fault(f"connect: {e!r}")
            return
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Conn(f"c{index}n{number}", s.getsockname()[1], fault_log.size() if fault_log else 0)
        number += 1
        with totals.lock:
            totals.conns.append(conn)
        for _ in range(rng.randint(1, 30)):
            if time.monotonic() >= deadline:
                break
            kind = rng.choices(kinds, weights)[0]
            req, expected, closes, entries, refusals = kind(rng, conn.tag)
            count = expected.count(b"HTTP/1.1 ")
            conn.sent_entries += entries
            conn.sent_refusals += refusals
            got, error = b"", None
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
                got = read(s, count, closes)
            except OSError as e:
                got, error = getattr(e, "got", b""), e
            got = CUT_DATE.sub(b"Date: *", DATE.sub(b"Date: *\r\n", got))
            if error is None and got == expected:
                with totals.lock:
                    totals.exchanges[kind.__name__] += 1
                    totals.answers += count
                conn.answered_entries += entries
                conn.refusals += refusals
                if closes:
                    break
                continue
            # An injected hard error may end the connection, never change an
            # answer: what came must begin the right answers.
            if fault_log and fault_log.hits(conn.port, conn.log_at) and cut_short(got, expected):
                conn.cut = True
                if refusals == 0 and expected.startswith(got):
                    conn.answered_entries += min(entries, complete_answers(got))
                with totals.lock:
                    totals.cut_seen += 1
                break
            conn.failed = True
            what = f"{error!r}; " if error is not None else ""
            totals.fault(f"{kind.__name__} on {conn.tag} (port {conn.port}): {what}sent {req[:200]!r}, "
                         f"got {got[:300]!r}, want {expected[:300]!r}")
            break
        # Ended with a reset, not a FIN: the connection then holds the
        # machine's connection-tracking table (nf_conntrack) for 10 s rather
        # than the 120 s of its TIME_WAIT. At some 600 connections a second a
        # soak would otherwise hold tens of thousands of its entries, and once
        # the table is full the kernel drops every new loopback connection,
        # ours and other programs' alike, until entries expire. The server
        # takes a reset as quietly as a close.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, LINGER_RESET)
        s.close()


def read(s, count, until_close):
    got = b""
    end = time.monotonic() + WAIT
    try:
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
    except OSError as e:
        e.got = got
        raise
    return got


class Console:
    """Reads the server's two streams line by line and checks each line's form.
    Standard output: the "come" lines are counted per connection tag; every
    line the callback path's check writes after one is expected exactly once.
    Standard error: diagnostics counted per peer port, accept failures."""

    TAG = re.compile(r"(c\d+n\d+)-([vwnx])")
    FOLLOWERS = {
        "w": ["masterSecret mismatch !", "BasicAuth fail.", "Check return 500 "],
        "n": ["BasicAuth fail.", "Check return 500 "],
        "x": [],
    }
    STAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "
    SERVE = re.compile(STAMP + r'error when serving connection "127\.0\.0\.1:\d+"<->"127\.0\.0\.1:(\d+)": (.+)')
    ACCEPT = re.compile(STAMP + r"Temporary error when accepting new connections: accept tcp4 127\.0\.0\.1:\d+: "
                        r"accept4: (software caused connection abort|too many open files|interrupted system call)")
    WAIT = re.compile(STAMP + r"I/O thread cannot wait for events: epoll_wait: resource temporarily unavailable; "
                      r"trying again every second")

    def __init__(self):
        self.lock = threading.Lock()
        self.counting = False  # the banner comes before
        self.banner = []
        self.out_lines = 0
        self.come = collections.Counter()  # per tag
        self.pending = collections.Counter()  # lines due after a "come" line, not yet seen
        self.serve_errors = collections.Counter()  # per peer port
        self.serve_texts = collections.defaultdict(list)  # per peer port, the error texts
        self.accept_errors = 0
        self.wait_errors = 0
        self.wrong = []  # lines of no known form: torn, mixed or unexpected

    def bad(self, stream, line):
        if len(self.wrong) < 10:
            self.wrong.append(f"{stream}: {line[:300]!r}")
        else:
            self.wrong.append(None)

    def out(self, line):
        with self.lock:
            if not self.counting:
                self.banner.append(line)
                return
            self.out_lines += 1
            if line.startswith("come "):
                m = self.TAG.search(line)
                if m is None or not re.fullmatch(r"come (GET|POST) /\S*", line):
                    self.bad("stdout", line)
                    return
                self.come[m.group(1)] += 1
                if m.group(2) == "v":
                    token = line.split("echostr=", 1)[-1]
                    followers = [f"Check echostr: {token}", "Check OK.", f"Check return 200 {token}"]
                else:
                    followers = self.FOLLOWERS[m.group(2)]
                for f in followers:
                    self.pending[f] += 1
                return
            if self.pending.get(line, 0) <= 0:
                self.bad("stdout", line)
                return
            self.pending[line] -= 1
            if self.pending[line] == 0:
                del self.pending[line]

    def err(self, line):
        with self.lock:
            m = self.SERVE.fullmatch(line)
            if m:
                self.serve_errors[int(m.group(1))] += 1
                self.serve_texts[int(m.group(1))].append(m.group(2))
            elif self.ACCEPT.fullmatch(line):
                self.accept_errors += 1
            elif self.WAIT.fullmatch(line):
                self.wait_errors += 1
            else:
                self.bad("stderr", line)

    def pump(self, stream, take):
        for raw in stream:
            # A line without its end is the last one the process wrote.
            take(raw.decode("utf-8", "backslashreplace").rstrip("\n") + ("" if raw.endswith(b"\n") else "<no end>"))


def check(totals, console, fault_log):
    """Faults of the console against what the connections sent and got."""
    f = totals.faults
    wrong = console.wrong
    if wrong:
        f.append(f"{len(wrong)} console lines of no known form (torn, mixed or lost), the first: "
                 f"{[w for w in wrong if w][:5]}")
    if console.pending:
        lost = sum(console.pending.values())
        f.append(f"{lost} console lines due after a 'come' line never came, among them "
                 f"{list(console.pending.items())[:5]}")
    hard_by_port = collections.Counter()
    accept_faults = wait_faults = 0
    if fault_log:
        for _, call, _, port in fault_log.refresh():
            if call == "accept4":
                accept_faults += 1
            elif call == "epoll_wait":
                wait_faults += 1
            else:
                hard_by_port[port] += 1
    # Connections a hard fault touched, seen or not: any log entry for their
    # port between their start and that of the next connection on the port.
    if fault_log:
        by_port = collections.defaultdict(list)
        for c in totals.conns:
            by_port[c.port].append(c)
        entries = fault_log.refresh()
        for port, conns in by_port.items():
            conns.sort(key=lambda c: c.log_at)
            for i, c in enumerate(conns):
                until = conns[i + 1].log_at if i + 1 < len(conns) else float("inf")
                if any(e[3] == port and c.log_at <= e[0] < until for e in entries):
                    c.cut = True
    lo, hi = collections.Counter(), collections.Counter()
    # Each hard fault ends one connection with at most one diagnostic. It is
    # allowed on its port rather than on the connection its log entry falls
    # after: a connection that ended may meet its fault once the next one on
    # the same port has begun.
    hi.update(hard_by_port)
    come_faults = []
    # A connection cut short, or whose wrong answer is reported already, is
    # held to ranges: its last exchange may or may not have been served.
    for c in totals.conns:
        n = console.come.pop(c.tag, 0)
        if c.cut or c.failed:
            if not c.answered_entries <= n <= c.sent_entries:
                come_faults.append(f"{c.tag} (cut): {n} 'come' lines for {c.answered_entries} to "
                                   f"{c.sent_entries} requests")
            lo[c.port] += c.refusals
            hi[c.port] += c.sent_refusals + (0 if c.cut else 1)
        else:
            if n != c.answered_entries:
                come_faults.append(f"{c.tag}: {n} 'come' lines for {c.answered_entries} requests")
            lo[c.port] += c.refusals
            hi[c.port] += c.refusals
    if console.come:
        come_faults.append(f"'come' lines of no connection: {list(console.come.items())[:5]}")
    if come_faults:
        f.append(f"{len(come_faults)} connections with wrong 'come' counts, the first: {come_faults[:5]}")
    diag_faults = []
    for port in set(lo) | set(console.serve_errors):
        n = console.serve_errors.get(port, 0)
        if not lo[port] <= n <= hi[port]:
            texts = console.serve_texts.get(port, [])
            diag_faults.append(f"port {port}: {n} diagnostics for {lo[port]} to {hi[port]}"
                               f" (last: {(texts[-1] if texts else '')[:200]!r})")
    if diag_faults:
        f.append(f"{len(diag_faults)} ports with wrong diagnostic counts, the first: {diag_faults[:5]}")
    # What the server said about the connections with a wrong answer.
    for c in totals.conns:
        if c.failed and console.serve_texts.get(c.port):
            f.append(f"diagnostics for port {c.port} ({c.tag}): {[t[:200] for t in console.serve_texts[c.port]]}")
    if console.accept_errors != accept_faults:
        f.append(f"{console.accept_errors} accept failures logged for {accept_faults} injected")
    # Said once per I/O thread while its waits keep failing.
    if console.wait_errors > wait_faults:
        f.append(f"{console.wait_errors} failed waits logged for {wait_faults} injected")
    return accept_faults, sum(hard_by_port.values())


def sanitizer_runtimes(binary):
    """The AddressSanitizer or ThreadSanitizer runtime BINARY loads, if any."""
    ldd = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    return [line.split("=>")[1].split()[0] for line in ldd.splitlines()
            if "=>" in line and re.search(r"lib(asan|tsan)\.so", line)]


def links_sanitizer_statically(binary):
    """Whether BINARY carries a sanitizer's runtime of its own, as clang links
    it: the runtime's entry points are then in the program itself."""
    with open(binary, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def server_environment(binary, shim, seed, log_path):
    env = dict(os.environ)
    # A sanitizer's runtime must come first among the preloaded libraries.
    env["LD_PRELOAD"] = ":".join(sanitizer_runtimes(binary) + [os.path.abspath(shim)])
    env["FAULT_SEED"] = str(seed)
    env["FAULT_LOG"] = log_path
    for name, rate in FAULT_RATES.items():
        env.setdefault(name, rate)
    return env


def main():
    args = sys.argv[1:]
    shim = None
    if "--faults" in args:
        i = args.index("--faults")
        shim = args[i + 1]
        del args[i:i + 2]
    binary = args[0]
    seconds = float(args[1]) if len(args) > 1 else 120.0
    clients = int(os.environ.get("CONNECTIONS", "64"))
    seed = int(os.environ.get("SEED", str(int(time.time()))))
    sanitized = bool(sanitizer_runtimes(binary)) or links_sanitizer_statically(binary)

    env, fault_log, log_dir = None, None, None
    if shim:
        log_dir = tempfile.TemporaryDirectory(prefix="soak-faults-")
        path = os.path.join(log_dir.name, "faults.log")
        open(path, "wb").close()
        env = server_environment(binary, shim, seed, path)
        fault_log = FaultLog(path)
    # Under faults standard output is a stream socket, as a service manager's
    # journal gives: its lines take the socket's own path and meet send
    # faults, short sends among them. Standard error stays a pipe.
    out_ours = out_theirs = None
    if shim:
        out_ours, out_theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    # Port 0: the kernel chooses one that no other socket holds, read back
    # below. A port found free before the start could be taken meanwhile, as
    # the port of some other program's connection.
    server = subprocess.Popen([binary, "-listen_addr=127.0.0.1:0", f"-key={KEY}", f"-secret={SECRET}"],
                              stdout=out_theirs.fileno() if shim else subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    out_stream = server.stdout
    if shim:
        out_theirs.close()
        out_stream = out_ours.makefile("rb")
    console = Console()
    pumps = [threading.Thread(target=console.pump, args=(out_stream, console.out), daemon=True),
             threading.Thread(target=console.pump, args=(server.stderr, console.err), daemon=True)]
    for p in pumps:
        p.start()
    # Waited for, not slept on: the server listens (it holds no connection
    # yet, so its sockets now are those it keeps), and the banner it wrote
    # before has been read, so that every line counted after is the soak's.
    port = None
    for _ in range(int(WAIT / 0.01)):
        if server.poll() is not None:
            break
        listening = [p for p, state in tcp_sockets(server.pid) if state == "0A"]
        if listening:
            port = listening[0]
            break
        time.sleep(0.01)
    for _ in range(int(WAIT / 0.01)):
        with console.lock:
            if any(line.startswith("channelkey: ") for line in console.banner):
                console.counting = True
                break
        time.sleep(0.01)
    if port is None or not console.counting:
        server.kill()
        server.wait()
        print(f"FAULTS (1):\n  the server did not listen and write its banner within {WAIT:.0f} s "
              f"(status {server.returncode}; banner {console.banner})")
        return 1
    start_rss, start_sockets = rss_kib(server.pid), sockets(server.pid)

    totals = Totals()
    deadline = time.monotonic() + seconds
    threads = [threading.Thread(target=client, args=(port, deadline, seed + i, i, totals, fault_log))
               for i in range(clients)]
    began = time.monotonic()
    for t in threads:
        t.start()
    # Resident memory once every kind of exchange has run a while: from then
    # on it must stay flat.
    warm_at = began + min(10.0, seconds / 10)
    warm_rss = None
    samples = []
    while any(t.is_alive() for t in threads):
        if server.poll() is not None:
            break
        samples.append((rss_kib(server.pid), sockets(server.pid)))
        if warm_rss is None and time.monotonic() >= warm_at:
            warm_rss = samples[-1][0]
        time.sleep(1)
    if warm_rss is None:
        warm_rss = samples[-1][0] if samples else start_rss
    for t in threads:
        t.join()
    took = time.monotonic() - began

    alive = server.poll() is None
    end_sockets = end_rss = idle_ticks = -1
    if alive:
        # Every client has closed: the server's sockets come back.
        end_sockets = sockets(server.pid)
        for _ in range(100):
            if end_sockets == start_sockets:
                break
            time.sleep(0.05)
            end_sockets = sockets(server.pid)
        time.sleep(1)  # the last console lines
        end_rss = rss_kib(server.pid)
        # Nothing to serve: the process sleeps, whatever its calls were made
        # to return.
        ticks = cpu_ticks(server.pid)
        time.sleep(1)
        idle_ticks = cpu_ticks(server.pid) - ticks
        alive = server.poll() is None
    server.kill()
    server.wait()
    for p in pumps:
        p.join(timeout=5)

    accept_faults, hard_faults = check(totals, console, fault_log)
    f = totals.faults
    if alive:
        if end_sockets != start_sockets:
            f.append(f"sockets {start_sockets} at the start, {end_sockets} at the end")
        # Buffers kept on the free lists for the clients' peak count are not a
        # leak; growth after the warm-up is.
        # A sanitizer's runtime keeps freed memory for a while: its figures
        # say nothing of ours.
        allowed = start_rss + max(4096, clients * 64)
        if sanitized:
            pass
        elif end_rss > allowed:
            f.append(f"resident memory {start_rss} KiB at the start, {end_rss} KiB at the end (allowed {allowed})")
        if not sanitized and end_rss > warm_rss + 2048:
            f.append(f"resident memory {warm_rss} KiB after the warm-up, {end_rss} KiB at the end")
        if idle_ticks > 20:
            f.append(f"{idle_ticks} clock ticks of CPU in one idle second")
    else:
        f.append(f"the server ended during the soak (status {server.returncode})")

    peak_rss = max((r for r, _ in samples), default=start_rss)
    peak_sockets = max((d for _, d in samples), default=start_sockets)
    print(f"soak: {took:.0f} s, {clients} clients, seed {seed}, server pid {server.pid}" +
          (f", faults from {shim}" if shim else ""))
    print(f"  connections {len(totals.conns)}, answers {totals.answers} ({totals.answers / took:.0f}/s)")
    print("  exchanges: " + ", ".join(f"{k} {v}" for k, v in totals.exchanges.items()))
    print(f"  console: {console.out_lines} stdout lines, {sum(console.serve_errors.values())} diagnostics, "
          f"{console.accept_errors} accept failures, {console.wait_errors} failed waits")
    if shim:
        rates = ", ".join(f"{k[6:].lower()} {env[k]}" for k in FAULT_RATES)
        print(f"  faults: rates {rates}; {hard_faults} hard, {accept_faults} on accept; "
              f"{sum(c.cut for c in totals.conns)} connections cut ({totals.cut_seen} seen by the client)")
    print(f"  resident memory KiB: start {start_rss}, after warm-up {warm_rss}, peak {peak_rss}, end {end_rss}")
    print(f"  sockets: start {start_sockets}, peak {peak_sockets}, end {end_sockets}; idle CPU ticks {idle_ticks}")
    if f:
        print(f"FAULTS ({len(f)}):")
        for text in f[:20]:
            print("  " + text)
        return 1
    print("  every answer right")
    return 0


if __name__ == "__main__":
    sys.exit(main())

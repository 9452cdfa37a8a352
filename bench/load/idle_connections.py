#!/usr/bin/env python3
"""Memory per held connection: opens N connections to a running server
(loopback only), has each answered once, keeps them open and reports the
server's resident memory before, while holding them, and after closing them.

usage: bench/load/idle_connections.py PORT SERVER_PID [N [AUTH]]   (N defaults to
19000; the descriptor hard limit of these machines, 20000, bounds it; AUTH is
the base64 of the Basic credentials, "SzpT" (K:S) by default)
"""
import os
import resource
import socket
import sys
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
    return 0


def main():
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 19000
    auth = sys.argv[4] if len(sys.argv) > 4 else "SzpT"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    request = f"GET /my/callback/api?echostr=abc HTTP/1.1\r\nAuthorization: Basic {auth}\r\n\r\n".encode()
    before = rss_kb(pid)
    socks, deadline = [], time.time() + 60
    while len(socks) < n and time.time() < deadline:
        socks.append(socket.create_connection(("127.0.0.1", port)))
    for s in socks:
        s.sendall(request)
    answered = 0
    for s in socks:
        s.settimeout(5)
        if s.recv(4096).startswith(b"HTTP/1.1 200 OK"):
            answered += 1
    time.sleep(0.5)
    held = rss_kb(pid)
    for s in socks:
        s.close()
    time.sleep(1)
    after = rss_kb(pid)
    per = (held - before) * 1024 / max(len(socks), 1)
    print(f"connections {len(socks)}, answered {answered}")
    print(f"server RSS: before {before} kB, holding {held} kB, after closing {after} kB")
    print(f"about {per:.0f} bytes of RSS per held connection; 262144 would need about "
          f"{per * 262144 / 2**20:.0f} MiB beyond the start")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A loopback HTTP proxy for tests: records what clients ask of it.

Usage: recording_proxy.py RECORD_FILE

Listens on 127.0.0.1 at a port of the system's choosing and prints that port
on its first line. Every request's first line and its Proxy-Authorization
header (or "-") are appended to RECORD_FILE as one tab-separated line. A
request without credentials gets 407 with a Basic challenge; one with
credentials gets 502 (nothing is ever forwarded). Runs until it is killed.
"""
import socketserver
import sys
import threading

RECORD = sys.argv[1]
LOCK = threading.Lock()
MAX_HEAD = 64 * 1024


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            head = []
            size = 0
            while True:
                line = self.rfile.readline(MAX_HEAD)
                size += len(line)
                if not line or size > MAX_HEAD:
                    return
                line = line.decode("latin-1").rstrip("\r\n")
                if not line:
                    break
                head.append(line)
            if not head:
                continue
            auth = "-"
            for field in head[1:]:
                name, _, value = field.partition(":")
                if name.strip().lower() == "proxy-authorization":
                    auth = value.strip()
            with LOCK, open(RECORD, "a") as record:
                record.write(head[0] + "\t" + auth + "\n")
            if auth == "-":
                self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                 b"Proxy-Authenticate: Basic realm=\"test\"\r\n"
                                 b"Content-Length: 0\r\n\r\n")
                self.wfile.flush()
                continue
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


with Server(("127.0.0.1", 0), Handler) as server:
    print(server.server_address[1], flush=True)
    server.serve_forever()

#!/usr/bin/env python3
"""A loopback HTTP (or HTTPS) server whose answers a test scripts.

Usage: http_server.py ROUTES LOG [CERT KEY]

Listens on 127.0.0.1 on an ephemeral port and prints "PORT <n>" once ready.
ROUTES is a JSON file, read again at every request, mapping a path (with its
query) to an answer: {"status": 200, "body": "text", "repeat": 1,
"mode": "answer"}. The body is sent `repeat` times. Modes: "answer" sends the
answer; "hang" accepts and never answers; "close" closes the connection
without an answer; "trickle" sends the headers and then nothing; "drip"
sends the headers and then the body one byte every 3 seconds, noting each
byte sent as one line of LOG.dripped. A path without a route gets a 404.
Every request is appended to LOG as one line: the path, then each header as
"Name: value", separated by TABs.
"""
import http.server
import json
import socket
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        routes_path, log_path = self.server.routes_path, self.server.log_path
        with self.server.lock, open(log_path, "a", encoding="utf-8") as log:
            fields = [self.path] + [f"{name}: {value}" for name, value in self.headers.items()]
            log.write("\t".join(fields) + "\n")
        with open(routes_path, encoding="utf-8") as handle:
            routes = json.load(handle)
        route = routes.get(self.path, {"status": 404, "body": "Not Found"})
        mode = route.get("mode", "answer")
        if mode == "hang":
            time.sleep(3600)
            return
        if mode == "close":
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        # The test writes each byte of the body as one character.
        body = route.get("body", "").encode("latin-1") * route.get("repeat", 1)
        self.send_response(route.get("status", 200))
        self.send_header("Content-Type", "text/plain")
        if mode == "trickle":
            self.end_headers()
            self.wfile.flush()
            time.sleep(3600)
            return
        if mode == "drip":
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            for byte in body:
                self.wfile.write(bytes([byte]))
                self.wfile.flush()
                with self.server.lock, open(log_path + ".dripped", "a", encoding="utf-8") as dripped:
                    dripped.write(self.path + "\n")
                time.sleep(3)
            return
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    routes_path, log_path = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.routes_path, server.log_path = routes_path, log_path
    server.lock = threading.Lock()
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

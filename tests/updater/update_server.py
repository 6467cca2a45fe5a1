#!/usr/bin/env python3
"""A stand-in update server for the self-update tests and benchmark.

Listens on 127.0.0.1 twice, over TLS with the given certificate and over plain HTTP, and answers
GET requests from a routes file that is read afresh for every request, so a test can change the
answers while the server runs. Prints "PORTS <https> <http>" once both listen; appends
"<scheme> <path>" to the request log for every request it receives.

A route (the routes file maps request paths to routes; unknown paths get 404):
  status     the status code (200)
  body       the body as text, or
  file       the body as the content of this file
  headers    extra response headers
  length     the Content-Length to announce (default: the body's); null announces none and the
             body then ends when the connection closes
  send       send only this many bytes of the body, then close the connection
  stall      seconds to wait after the head before the body
  location   a Location header (for redirects)
"""
import argparse
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time


def make_handler(routes_path, log_path, log_lock):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
            with log_lock, open(log_path, "a") as log:
                log.write(f"{scheme} {self.path}\n")
            with open(routes_path) as f:
                routes = json.load(f)
            route = routes.get(self.path)
            if route is None:
                route = {"status": 404, "body": "not found"}
            body_file = None
            if "file" in route:
                body_file = route["file"]
                size = os.path.getsize(body_file)
            else:
                body = route.get("body", "").encode()
                size = len(body)
            self.send_response(route.get("status", 200))
            length = route.get("length", size)
            if length is not None:
                self.send_header("Content-Length", str(length))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            if "location" in route:
                self.send_header("Location", route["location"])
            for k, v in route.get("headers", {}).items():
                self.send_header(k, v)
            self.end_headers()
            if route.get("stall"):
                time.sleep(route["stall"])
            limit = route.get("send", size)
            try:
                if body_file is None:
                    self.wfile.write(body[:limit])
                else:
                    with open(body_file, "rb") as f:
                        left = limit
                        while left > 0:
                            chunk = f.read(min(left, 1 << 20))
                            if not chunk:
                                break
                            self.wfile.write(chunk)
                            left -= len(chunk)
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                self.close_connection = True
                return
            if limit < size or length is None:
                self.close_connection = True

    return Handler


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are what some tests make happen


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--routes", required=True)
    p.add_argument("--log", required=True)
    a = p.parse_args()

    log_lock = threading.Lock()
    handler = make_handler(a.routes, a.log, log_lock)
    tls = Server(("127.0.0.1", 0), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(a.cert, a.key)
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True, do_handshake_on_connect=False)
    plain = Server(("127.0.0.1", 0), handler)
    for s in (tls, plain):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(f"PORTS {tls.server_address[1]} {plain.server_address[1]}", flush=True)
    # Ends with its parent: the test closes the pipe on standard input.
    sys.stdin.read()


if __name__ == "__main__":
    main()

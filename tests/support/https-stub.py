#!/usr/bin/env python3
"""A scripted HTTPS server for tests. Usage: https-stub.py PORT CERT KEY DIR

Every request is appended to DIR/requests.jsonl as one JSON object (method,
path, query, headers, body). The answer for a path comes from DIR/replies.json,
read again for each request: {"/path": {"status": 200, "body": "...",
"contentType": "...", "delayMs": 0}}; unknown paths get 404.
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

port, cert, key, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        url = urlsplit(self.path)
        record = {"method": "POST", "path": url.path, "query": url.query,
                  "headers": {k: v for k, v in self.headers.items()},
                  "body": body.decode("utf-8", "replace")}
        with lock:
            with open(os.path.join(folder, "requests.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(record) + "\n")
        try:
            with open(os.path.join(folder, "replies.json"), encoding="utf-8") as f:
                replies = json.load(f)
        except OSError:
            replies = {}
        reply = replies.get(url.path, {"status": 404, "body": "not found"})
        time.sleep(reply.get("delayMs", 0) / 1000.0)
        encoding = reply.get("encoding", "utf-8")
        data = reply.get("body", "").encode(encoding)
        try:
            self.send_response(reply.get("status", 200))
            self.send_header("Content-Type", reply.get("contentType", "application/json; charset=utf-8"))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
server.daemon_threads = True
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()

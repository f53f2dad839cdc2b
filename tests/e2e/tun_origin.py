# The origin of the TUN TCP end-to-end tests: GET /blob?n=N serves the first N bytes of a file,
# PUT (or POST) returns the SHA-256 of the body, GET /whoami returns the caller's address, so a test can
# tell whether a connection came through the peer or directly. GET /reset?n=N promises 2N bytes, sends
# N and resets the connection; GET /hold answers nothing and keeps its side open for a minute after
# the caller's end.
# Usage: tun_origin.py FILE PORT
import hashlib
import http.server
import socket
import struct
import sys
import time
from urllib.parse import parse_qs, urlparse

blob_path, port = sys.argv[1], int(sys.argv[2])
with open(blob_path, "rb") as f:
    blob = memoryview(f.read())
CHUNK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # answers Expect: 100-continue at once

    def log_message(self, *args):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlparse(self.path)
        if url.path == "/whoami":
            return self.reply(self.client_address[0].encode())
        if url.path == "/reset":
            n = int(parse_qs(url.query)["n"][0])
            self.send_response(200)
            self.send_header("Content-Length", str(2 * n))
            self.end_headers()
            self.wfile.write(blob[:n])
            self.wfile.flush()
            # An abortive close: the caller must learn that the body was cut short.
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if url.path == "/hold":
            # Holds its side open after the caller's end: a caller that only half-closed would wait in
            # FIN-WAIT-2 for as long as this sleeps.
            try:
                while self.rfile.read(1):
                    pass
                time.sleep(60)
            except OSError:
                pass
            self.close_connection = True
            return
        n = min(len(blob), int(parse_qs(url.query).get("n", [len(blob)])[0]))
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.end_headers()
        for off in range(0, n, CHUNK):
            self.wfile.write(blob[off:min(n, off + CHUNK)])

    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, CHUNK))
            if not chunk:
                return
            digest.update(chunk)
            left -= len(chunk)
        self.reply(digest.hexdigest().encode())

    do_POST = do_PUT


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 256
    daemon_threads = True


Server(("0.0.0.0", port), Handler).serve_forever()

# The origin of the TUN TCP end-to-end tests: GET /blob?n=N serves the first N bytes of a file,
# PUT (or POST) returns the SHA-256 of the body, GET /whoami returns the caller's address, so a test can
# tell whether a connection came through the peer or directly.
# Usage: tun_origin.py FILE PORT
import hashlib
import http.server
import sys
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

#!/usr/bin/python3
"""A release service for korl's tests, on 127.0.0.1 only.

Usage: release_server.py <root> <port-file> <request-log>

Serves the files below <root> by the request's path (the query is ignored) and appends every
request's full path and query, one per line, to <request-log>. A file <path>.status beside a
served path holds an HTTP status to answer with instead of 200; the body is then the file at
<path> when there is one. A file <path>.endless holding a byte count answers with that many
bytes and no Content-Length, as a server that streams its answer does. A missing file answers
404. Once listening, it writes the port it got
to <port-file> (through a rename, so a reader never sees half of it).
"""
import http.server
import os
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        root, log = self.server.root, self.server.log
        with open(log, "a") as f:
            f.write(self.path + "\n")
        rel = urllib.parse.urlsplit(self.path).path.lstrip("/")
        target = os.path.realpath(os.path.join(root, rel))
        status = 200
        if target.startswith(root + os.sep) and os.path.isfile(target + ".endless"):
            with open(target + ".endless") as f:
                left = int(f.read().strip())
            self.send_response(200)
            self.end_headers()
            block = b"x" * 65536
            try:
                while left > 0:
                    self.wfile.write(block[:left])
                    left -= len(block)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if os.path.isfile(target + ".status"):
            with open(target + ".status") as f:
                status = int(f.read().strip())
        if target.startswith(root + os.sep) and os.path.isfile(target):
            with open(target, "rb") as f:
                body = f.read()
        elif status == 200:
            status, body = 404, b"not found\n"
        else:
            body = b""
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    root, port_file, log = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.root = os.path.realpath(root)
    server.log = log
    with open(port_file + ".new", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".new", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()

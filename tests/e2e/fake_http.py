"""What the fake model servers share: a quiet HTTP/1.1 handler that logs each request (method,
path, JSON body) to a file, and the program entry that prints "PORT <n>" on its first line and
serves on 127.0.0.1 until killed."""
import argparse
import json
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class FakeApiHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    counter = 0  # answered model requests, shared by all connections
    log_path = None

    def log_message(self, *args):
        pass

    def send(self, status, ctype, data, head=False):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not head:
            self.wfile.write(data)

    def log_request_body(self, body):
        if self.log_path:
            with open(self.log_path, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path, "body": body}) + "\n")

    def json_body(self):
        """The request's JSON body ({} when it is not JSON), logged."""
        raw = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        try:
            body = json.loads(raw or b"{}")
        except ValueError:
            body = {}
        self.log_request_body(body)
        return body

    def next_answer_number(self):
        type(self).counter += 1
        return type(self).counter


def serve(handler):
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", default=None)
    args = parser.parse_args()
    handler.log_path = args.log
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()

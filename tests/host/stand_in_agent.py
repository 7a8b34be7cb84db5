#!/usr/bin/python3
"""A stand-in for wendloft-agent in the host app's controller tests.

It records its arguments and environment as JSON in $WENDLOFT_STANDIN_RECORD (when set) and then
behaves as $WENDLOFT_STANDIN_MODE says, so each test shows one thing the real agent may do: exit
at once, print a great deal, print broken text, ignore SIGTERM, or answer /healthz in some way.
"""
import http.server
import urllib.parse
import json
import os
import signal
import sys
import threading
import time


def record():
    path = os.environ.get("WENDLOFT_STANDIN_RECORD")
    if path:
        with open(path + ".tmp", "w") as f:
            json.dump({"argv": sys.argv[1:], "env": dict(os.environ)}, f)
        os.replace(path + ".tmp", path)


def listen_port():
    args = sys.argv[1:]
    addr = args[args.index("--addr") + 1]
    return int(addr.rsplit(":", 1)[1])


def out(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def serve_health(answer):
    """Serves GET /healthz with answer(count) -> (status, body bytes, delay seconds)."""
    count = {"n": 0}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            count["n"] += 1
            status, body, delay = answer(count["n"])
            time.sleep(delay)
            self.send_response(status)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", listen_port()), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()


def tunnel(state, url=""):
    document = {"ok": True, "agentBuild": "14", "tunnel": {"provider": "ngrok", "state": state}}
    if url:
        document["tunnel"]["publicUrl"] = url
    return json.dumps(document).encode()


def main():
    record()
    mode = os.environ.get("WENDLOFT_STANDIN_MODE", "sleep")
    if mode == "exit-lines":  # four lines, then status 1
        out(b"a\nb\nc\nd\n")
        sys.exit(1)
    if mode == "exit-now":
        sys.exit(3)
    if mode == "lines":  # WENDLOFT_STANDIN_COUNT numbered lines, then wait
        count = int(os.environ.get("WENDLOFT_STANDIN_COUNT", "250"))
        out(b"".join(b"line %d\n" % i for i in range(1, count + 1)))
    elif mode == "split-secret":  # the host token cut in two between writes
        token = os.environ["VANTREL_HOST_TOKEN"].encode()
        out(b"token is " + token[:10])
        time.sleep(0.3)
        out(token[10:] + b" end\n")
        out(b"last words without a line end")
    elif mode == "echo-secrets":  # every secret it was given, raw and escaped, one per line
        for name in ("VANTREL_HOST_TOKEN", "VANTREL_HOST_ID", "VANTREL_PAIRING_NONCE",
                     "VANTREL_RELAY_TOKEN", "VANTREL_NGROK_AUTHTOKEN"):
            value = os.environ.get(name, "")
            if value:
                out(("%s=%s quoted=%s\n" % (name, value, urllib.parse.quote_plus(value))).encode())
        out(("relay session %s\n" % sys.argv[sys.argv.index("--relay-session") + 1]
             if "--relay-session" in sys.argv else "no relay\n").encode())
    elif mode == "invalid-utf8":
        out(b"good line\n\xff\xfe broken \xc3\n")
        out("caf\u00e9 \u2713\n".encode()[:4])
        time.sleep(0.2)
        out("caf\u00e9 \u2713\n".encode()[4:] + b"after\n")
    elif mode == "flood":  # WENDLOFT_STANDIN_MEGABYTES of short lines, then a last one
        megabytes = int(os.environ.get("WENDLOFT_STANDIN_MEGABYTES", "100"))
        block = b"".join(b"flood line %08d with some padding text\n" % i for i in range(20000))
        for _ in range(megabytes * 1024 * 1024 // len(block)):
            sys.stdout.buffer.write(block)
        out(b"flood done\n")
    elif mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        out(b"ignoring SIGTERM\n")
    elif mode == "health-online":  # "starting" twice, then online with a public URL
        serve_health(lambda n: (200, tunnel("starting") if n <= 2
                                else tunnel("online", "https://abc.example/"), 0))
    elif mode == "health-failed":
        serve_health(lambda n: (200, json.dumps({"tunnel": {"state": "failed",
                                                            "lastError": "no authtoken"}}).encode(), 0))
    elif mode == "health-slow":
        serve_health(lambda n: (200, tunnel("online", "https://slow.example/"), 30))
    elif mode == "health-garbage":
        serve_health(lambda n: (200, b"\x00not json at all {{{", 0))
    elif mode == "health-503":
        serve_health(lambda n: (503, tunnel("online", "https://abc.example/"), 0))
    # "sleep" and every mode above that did not exit: stay up until told to stop.
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()

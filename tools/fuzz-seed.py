#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/) from the traffic
the unit and end-to-end tests use: the JSON lines and strings their cases feed the parsers, the
requests the end-to-end client sends, and relay envelopes sealed for the relay targets by the
codec tool (build-ci/tests/relay_codec_tool, built by tools/test.sh).

Usage: tools/fuzz-seed.py [--codec-tool PATH]. Seeds are small files named by their content's
hash, so running it again adds nothing twice."""
import argparse
import base64
import hashlib
import json
import pathlib
import re
import subprocess

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

ROOT = pathlib.Path(__file__).resolve().parent.parent
UNIT = ROOT / "tests" / "unit"
CORPUS = ROOT / "tests" / "fuzz" / "corpus"
MAX_SEED = 4096

# The device key the signed_upgrade target trusts as "ipad-1" (a test key, nothing else).
SEED_DEVICE_KEY = b"""-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgNdG87ZDAI0Ub/Li7
ZJKMXhxaoPUlCaw2H0nCnARK/PGhRANCAASarKbBxqTf1pgLO5Y9JBkj46Dreuo1
qKePoKDBTN0BI41zWO9787jGcM90hhKkYVmJITrN/eGCYzm6depRtXNS
-----END PRIVATE KEY-----
"""
SEED_TIME = 1700000000


def write(target, data):
    if isinstance(data, str):
        data = data.encode()
    if not data or len(data) > MAX_SEED:
        return
    folder = CORPUS / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()[:16]).write_bytes(data)


def raw_literals(*names):
    """The raw string literals of the named unit tests, adjacent pieces joined."""
    out = []
    for name in names:
        text = (UNIT / name).read_text()
        # Adjacent literals ("a" "b") belong to one string.
        for group in re.finditer(r'(?:R"\((.*?)\)"\s*)+', text, re.S):
            pieces = re.findall(r'R"\((.*?)\)"', group.group(0), re.S)
            out.append("".join(pieces))
    return out


def c_strings(name, must_contain):
    out = []
    for literal in re.findall(r'"((?:[^"\\\n]|\\.)*)"', (UNIT / name).read_text()):
        if must_contain in literal:
            out.append(literal.encode().decode("unicode_escape"))
    return out


def json_objects(texts):
    good = []
    for t in texts:
        try:
            if isinstance(json.loads(t), dict):
                good.append(t)
        except ValueError:
            pass
    return good


def requests():
    """Requests as the end-to-end client sends them, one per operation it exercises."""
    reqs = [
        {"type": "clientHello", "protocolVersion": 1, "client": {"name": "fuzz", "version": "1"}},
        {"type": "request", "requestId": "1", "operation": "ping"},
        {"type": "request", "requestId": "2", "operation": "hostInfo"},
        {"type": "request", "requestId": "3", "operation": "listWorkspaces"},
        {"type": "request", "requestId": "4", "operation": "readTree",
         "payload": {"workspaceId": "ws_1", "path": "", "depth": 2}},
        {"type": "request", "requestId": "5", "operation": "openFile",
         "payload": {"workspaceId": "ws_1", "path": "src/main.cpp"}},
        {"type": "request", "requestId": "6", "operation": "saveFile",
         "payload": {"workspaceId": "ws_1", "path": "README.md", "content": "x",
                     "baseVersion": "sha256:00"}},
        {"type": "request", "requestId": "7", "operation": "search",
         "payload": {"workspaceId": "ws_1", "query": "main", "regex": False}},
        {"type": "request", "requestId": "8", "operation": "terminalSnapshot",
         "payload": {"terminalId": "term_1"}},
        {"type": "request", "requestId": "9", "operation": "watchUnsubscribe",
         "payload": {"subscriptionId": "watch_1"}},
        {"type": "request", "requestId": "10", "operation": "deviceAuth",
         "payload": {"deviceId": "ipad-1", "timestamp": "1700000000", "signature": "AAAA"}},
        {"type": "request", "requestId": "11", "operation": "permission/preflight",
         "payload": {"paths": ["/tmp"]}},
        {"type": "request", "requestId": "12", "operation": "projectValidatePath",
         "payload": {"path": "~/"}},
        {"type": "request", "requestId": "13", "operation": "openFile",
         "payload": {"workspaceId": "ws_1", "path": "../../etc/passwd"}},
    ]
    return [json.dumps(r, separators=(",", ":")) for r in reqs]


def ipc_frame(obj):
    data = json.dumps(obj, separators=(",", ":")).encode()
    return len(data).to_bytes(4, "little") + data


def ipc_seeds(objects):
    """The desktop app's broadcasts: each state of the tests sent as a snapshot, then each
    change of the tests applied to it, as thread-stream-state-changed frames."""
    parsed = [json.loads(o) for o in objects]
    changes = [o for o in parsed if str(o.get("type", "")).lower() in ("patches", "snapshot")]
    states = [o for o in parsed if o not in changes]

    def broadcast(change):
        return {"type": "broadcast", "method": "thread-stream-state-changed",
                "params": {"conversationId": "t", "change": change}}

    for state in states[:8]:
        first = broadcast({"type": "snapshot", "conversationState": state})
        for change in changes[:8]:
            write("ipc_frames", b"\x02\x07\x40" + ipc_frame(first) + ipc_frame(broadcast(change)))
    for o in parsed:
        write("ipc_frames", b"\x00" + ipc_frame(o))
    write("ipc_frames", b"\x00" + ipc_frame({"type": "response", "requestId": "r1",
                                             "method": "initialize", "result": {"clientId": "c"}}))


def lsp_seeds():
    bodies = ['{"jsonrpc":"2.0","id":1,"result":{"capabilities":{}}}',
              '{"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"uri":'
              '"file:///w/a.ts","diagnostics":[]}}']
    for b in bodies:
        write("lsp_framing", f"\x03\x05\x10\x00Content-Length: {len(b)}\r\n\r\n{b}")
    write("lsp_framing", "\x00Content-Length: 2\r\nContent-Type: application/vscode-jsonrpc; "
          "charset=utf-8\r\n\r\n{}Content-Length: 2\r\n\r\n[]")
    for s in c_strings("lsp_framing_test.cpp", "Content-Length"):
        write("lsp_framing", "\x00" + s)


def line_seeds(target, lines, prefix="\x00"):
    for line in lines:
        write(target, prefix + line + "\n")
    write(target, prefix + "\n".join(lines[:20]) + "\n")


def signed_upgrade_seeds():
    key = serialization.load_pem_private_key(SEED_DEVICE_KEY, None)
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    spki_text = base64.urlsafe_b64encode(spki).rstrip(b"=").decode()
    for path, ts in [("/ws", SEED_TIME), ("/relay-device-auth", SEED_TIME - 299), ("/ws", SEED_TIME + 400)]:
        text = f"ipad-1\n{ts}\n{path}".encode()
        sig = base64.urlsafe_b64encode(key.sign(text, ec.ECDSA(hashes.SHA256()))).rstrip(b"=")
        write("signed_upgrade", "\n".join(["", "", "", "ipad-1", str(ts), sig.decode(), path]))
        write("signed_upgrade", "\n".join([spki_text, "", "", "fuzzed", str(ts), sig.decode(), path]))
    write("signed_upgrade", "\nBearer fuzz-token\n\n\n\n\n/ws")
    write("signed_upgrade", "\n\nfuzz-token\n\n\n\n/ws")


def url_seeds():
    urls = ["wss://relay.example/relay/v2?session=x&role=mac", "ws://127.0.0.1:9000/ws",
            "wss://relay.example/relay/abc", "WSS://[::1]:8443/relay/x", "ws://host",
            "wss://relay.example/prefix/path?b=2&a=1&token=t"]
    for u in urls:
        write("setup_urls", "\n".join([u, "session-1", "0.0.0.0:8787", "http://u:p@proxy:3128",
                                       "localhost,.internal"]))
        write("setup_urls", "\n".join([u, "s", "[::]:9000", "", ""]))


def glob_seeds():
    for pattern, path in [("*.log", "build/app.log"), ("build", "build"), ("src/**/test", "src/a/test"),
                          ("[a-c]?.txt", "b1.txt"), ("[^x]*", "y"), ("\\*", "*"), ("/node_modules/", "node_modules"),
                          ("*.[ch]", "main.c")]:
        write("gitignore_globs", f"{pattern}\n{path}\n# comment\n!keep\n  dist/  \n*.tmp\n")


def relay_seeds(tool):
    plaintexts = requests()[:4]
    proc = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def call(req):
        proc.stdin.write(json.dumps(req) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    call({"op": "new", "token": "fuzz-token", "context": "relay:fuzz-session", "role": "ipad",
          "state": {"send": 0, "recv": 0}})
    sealed = [call({"op": "seal", "plaintext": p}) for p in plaintexts]
    proc.stdin.close()
    proc.wait()
    v1 = [json.dumps(e, separators=(",", ":")) for e in sealed]
    write("relay_v1", "\n".join(v1))
    for line in v1:
        write("relay_v1", line)
    write("relay_v1", v1[0] + "\n" + v1[0])  # a replay
    frames = []
    for seq, e in enumerate(sealed, start=1):
        frames.append(json.dumps({"version": 2, "sessionId": "fuzz-session", "connectionId": "c1",
                                  "role": "ipad", "stream": "control" if seq % 2 else "workspace",
                                  "seq": seq, "type": "data", "body": e}, separators=(",", ":")))
    write("relay_v2", "\n".join(frames))
    write("relay_v2", frames[0])
    write("relay_v2", json.dumps({"version": 2, "sessionId": "fuzz-session", "type": "resumeGap",
                                  "stream": "control", "from": 1, "to": 3}) + "\n" + frames[2])
    write("relay_v2", json.dumps({"version": 2, "sessionId": "fuzz-session", "type": "ack",
                                  "ack": {"control": 1}, "resumeFrom": {"control": 0}}))
    write("relay_v2", json.dumps({"version": 2, "sessionId": "fuzz-session", "type": "keyShare",
                                  "keyShare": "BAAA"}))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codec-tool", default=str(ROOT / "build-ci" / "tests" / "relay_codec_tool"))
    args = parser.parse_args()

    reqs = requests()
    codec_messages = json_objects(raw_literals("json_codec_test.cpp", "stdio_answer_lines_test.cpp",
                                               "transport_test.cpp"))
    for r in reqs + codec_messages:
        write("socket_messages", r)
    write("stdio_messages", "\n".join(reqs) + "\n")
    write("stdio_messages", "".join(reqs[:3]))  # concatenated without line feeds
    for r in reqs:
        write("stdio_messages", r + "\n")

    line_seeds("claude_lines", json_objects(raw_literals("claude_translate_test.cpp",
                                                         "claude_bridge_test.cpp")))
    rollout = json_objects(raw_literals("codex_rollout_test.cpp"))
    for line in rollout:
        write("rollout_lines", line + "\n")
    write("rollout_lines", "\n".join(rollout[:30]) + "\n")
    line_seeds("codex_lines", json_objects(raw_literals("codex_bridge_test.cpp",
                                                        "codex_desktop_state_test.cpp")))
    ipc_seeds(json_objects(raw_literals("codex_desktop_follower_test.cpp",
                                        "codex_desktop_state_test.cpp")))
    lsp_seeds()
    signed_upgrade_seeds()
    url_seeds()
    glob_seeds()
    relay_seeds(args.codec_tool)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Completion and hover round trips through the agent against the same requests sent straight to
the same real language server (a second process of the same pinned program) by this client, in
the same run, alternating one through the agent and one direct. Reports the medians and what the
agent adds. Goal: at most 1 ms at the median.

    bench/lsp_roundtrip_bench.py [--agent build-bench-rel/agent/wendloft-agent] [--rounds 300]
        [--language python|css]

The servers come from tests/e2e/peers/install-lsp.sh."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_agent import StdioAgent, default_agent

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS_BIN = os.path.join(HERE, "..", "tests", "e2e", "peers", "lsp", "node_modules", ".bin")

CASES = {
    # language: (command, languageId, file, text, completion (line, column), hover (line, column))
    "python": (["pyright-langserver", "--stdio"], "python", "a.py",
               'def greet(name: str) -> str:\n    return "hi " + name\n\n\nprint(greet("x"))\n',
               (5, 9), (5, 8)),
    "css": (["vscode-css-language-server", "--stdio"], "css", "a.css",
            ":root { --main-color: red; }\na { color: var(--main-color); }\n", (2, 20), (2, 5)),
}


class DirectServer:
    """The language server driven straight over its pipes, as the agent drives it."""

    def __init__(self, argv, root):
        self.proc = subprocess.Popen(argv, cwd=root, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.next_id = 0
        self.answers = {}
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _send(self, message):
        body = json.dumps(message).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def _read(self):
        out = self.proc.stdout
        while True:
            length = None
            while True:
                line = out.readline()
                if not line:
                    return
                line = line.strip()
                if not line:
                    break
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            message = json.loads(out.read(length))
            if "method" in message and "id" in message:
                items = message.get("params", {}).get("items", [])
                result = [None] * len(items) if message["method"] == "workspace/configuration" \
                    else None
                self._send({"jsonrpc": "2.0", "id": message["id"], "result": result})
            elif "id" in message:
                with self.cv:
                    self.answers[message["id"]] = message
                    self.cv.notify_all()

    def request(self, method, params, timeout=60):
        self.next_id += 1
        ident = self.next_id
        self._send({"jsonrpc": "2.0", "id": ident, "method": method, "params": params})
        with self.cv:
            self.cv.wait_for(lambda: ident in self.answers, timeout)
            return self.answers.pop(ident)

    def notify(self, method, params):
        self._send({"jsonrpc": "2.0", "method": method, "params": params})

    def close(self):
        self.proc.kill()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", default=os.environ.get(
        "WENDLOFT_AGENT", os.path.join(HERE, "..", "build-bench-rel", "agent", "wendloft-agent")))
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--language", default="python", choices=sorted(CASES))
    args = parser.parse_args()
    argv, language_id, name, text, completion_at, hover_at = CASES[args.language]
    if not os.access(os.path.join(SERVERS_BIN, argv[0]), os.X_OK):
        sys.exit("language servers not installed: run tests/e2e/peers/install-lsp.sh")

    root = os.path.realpath(tempfile.mkdtemp(prefix="lsp-bench-"))
    with open(os.path.join(root, name), "w") as f:
        f.write(text)
    env = {"PATH": SERVERS_BIN + ":/usr/bin:/bin", "HOME": root}
    agent = StdioAgent(args.agent, root, env=env)
    direct = DirectServer([os.path.join(SERVERS_BIN, argv[0])] + argv[1:], root)
    uri = "file://" + os.path.join(root, name)

    direct.request("initialize", {"processId": None, "rootUri": "file://" + root,
                                  "capabilities": {}})
    direct.notify("initialized", {})
    direct.notify("textDocument/didOpen", {"textDocument": {
        "uri": uri, "languageId": language_id, "version": 1, "text": text}})

    def through_agent(operation, at):
        payload = {"workspaceId": "ws_1", "path": name, "text": text,
                   "language": args.language, "line": at[0], "column": at[1]}
        began = time.perf_counter()
        answer = agent.request(operation, payload)
        return time.perf_counter() - began, answer

    def straight(method, at):
        params = {"textDocument": {"uri": uri},
                  "position": {"line": at[0] - 1, "character": at[1] - 1}}
        began = time.perf_counter()
        answer = direct.request(method, params)
        return time.perf_counter() - began, answer

    # Both servers warm: answers from the agent's own server, not its fallback.
    deadline = time.monotonic() + 120
    while True:
        try:
            _, answer = through_agent("hover", hover_at)
            if answer.get("contents"):
                break
        except RuntimeError:
            pass
        if time.monotonic() > deadline:
            sys.exit("the agent's server never answered")
        time.sleep(0.2)
    for _ in range(20):
        through_agent("completions", completion_at)
        straight("textDocument/completion", completion_at)
        straight("textDocument/hover", hover_at)

    results = {}
    for operation, method, at in (("completions", "textDocument/completion", completion_at),
                                  ("hover", "textDocument/hover", hover_at)):
        agent_times, direct_times = [], []
        for _ in range(args.rounds):
            agent_times.append(through_agent(operation, at)[0])
            direct_times.append(straight(method, at)[0])
        a, d = statistics.median(agent_times), statistics.median(direct_times)
        results[operation] = {"agent_ms": round(a * 1000, 3), "direct_ms": round(d * 1000, 3),
                              "added_ms": round((a - d) * 1000, 3)}
    agent.close()
    direct.close()
    print(json.dumps({"language": args.language, "rounds": args.rounds, **results}, indent=2))
    sys.exit(0 if all(r["added_ms"] <= 1.0 for r in results.values()) else 1)


if __name__ == "__main__":
    main()

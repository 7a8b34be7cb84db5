#!/usr/bin/python3
"""A scripted language server for the end-to-end tests: it speaks Content-Length framed JSON-RPC
on its standard input and output and misbehaves on demand, as no real server does.

How it starts is set by the environment the agent passes on:
  FAKE_LSP_LOG     append every message it reads, one JSON line each, to this file
  FAKE_LSP_PIDS    write its pid (and that of a child it starts) into this folder
  FAKE_LSP_INIT    "never": never answer initialize; "slow:S": answer after S seconds;
                   "flood": bury every answer under endless log notifications;
                   "garbage": answer initialize, then write bytes that are not framed
  FAKE_LSP_CHILD   "1": start a long sleep that must end with the server

What it does for a request is set by markers in the document's latest text:
  #crash     exit without answering hover
  #late      answer hover after 3 seconds
  #error     answer hover with an error object
  #badlength answer hover with a Content-Length that is not a number
  #ask       ask the agent for its configuration before answering hover; the hover text then
             shows the agent's answer
  #silent    publish no diagnostics
  #noversion publish diagnostics without a version
  #slowdiag  publish diagnostics 0.4 s after the text arrives
Every line holding "ERR" is one published error at that line's "ERR".
"""

import json
import os
import subprocess
import sys
import threading
import time

out = sys.stdout.buffer
inp = sys.stdin.buffer
write_lock = threading.Lock()
documents = {}  # uri -> text
next_id = [1000]
waiting = {}  # our request id -> event, answer
flooding = [False]


def log(message):
    path = os.environ.get("FAKE_LSP_LOG")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(message) + "\n")


def send(message):
    body = json.dumps(message).encode()
    with write_lock:
        out.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        out.flush()


def send_raw(data):
    with write_lock:
        out.write(data)
        out.flush()


def answer(msg_id, result):
    send({"jsonrpc": "2.0", "id": msg_id, "result": result})


def read_message():
    length = None
    while True:
        line = inp.readline()
        if not line:
            return None
        line = line.strip()
        if not line:
            break
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    body = inp.read(length)
    if len(body) < length:
        return None
    return json.loads(body)


def publish(uri, version):
    text = documents.get(uri, "")
    if "#silent" in text:
        return
    if "#slowdiag" in text:
        time.sleep(0.4)
        if documents.get(uri) != text:
            return  # a newer text came meanwhile; it publishes its own list
    diagnostics = []
    for number, line in enumerate(text.split("\n")):
        column = line.find("ERR")
        if column >= 0:
            diagnostics.append({
                "range": {"start": {"line": number, "character": column},
                          "end": {"line": number, "character": column + 3}},
                "severity": 1, "message": "stand-in error", "source": "fake-lsp"})
    params = {"uri": uri, "diagnostics": diagnostics}
    if "#noversion" not in text:
        params["version"] = version
    send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": params})


def root_uri():
    return "file://" + os.getcwd()


def ask_configuration():
    ident = next_id[0]
    next_id[0] += 1
    event = threading.Event()
    waiting[ident] = [event, None]
    send({"jsonrpc": "2.0", "id": ident, "method": "workspace/configuration",
          "params": {"items": [{"section": "fake"}, {"section": "other"}]}})
    event.wait(5)
    return waiting.pop(ident)[1]


def hover(message):
    uri = message["params"]["textDocument"]["uri"]
    text = documents.get(uri, "")
    position = message["params"]["position"]
    if "#crash" in text:
        os._exit(3)
    if "#late" in text:
        time.sleep(3)
    if "#error" in text:
        send({"jsonrpc": "2.0", "id": message["id"],
              "error": {"code": -32603, "message": "stand-in failure"}})
        return
    if "#badlength" in text:
        send_raw(b"Content-Length: twelve\r\n\r\n{\"jsonrpc\":\"2.0\"}")
        return
    value = "hover at %d:%d" % (position["line"], position["character"])
    if "#ask" in text:
        value += " config " + json.dumps(ask_configuration())
    answer(message["id"], {"contents": {"kind": "markdown", "value": "  " + value + "  "}})


def completion(message):
    items = []
    for n in range(200):
        item = {"label": "item%03d" % n, "kind": 3, "detail": "stand-in"}
        if n % 2 == 0:
            item["insertText"] = "item%03d()" % n
        items.append(item)
    answer(message["id"], {"isIncomplete": False, "items": items})


def definition(message):
    root = os.getcwd()
    answer(message["id"], [
        {"targetUri": "file://" + root + "/lib/target.py",
         "targetRange": {"start": {"line": 4, "character": 0}, "end": {"line": 9, "character": 0}},
         "targetSelectionRange": {"start": {"line": 4, "character": 4},
                                  "end": {"line": 4, "character": 10}}},
        {"targetUri": "file:///usr/lib/outside/library.py",
         "targetSelectionRange": {"start": {"line": 1, "character": 1},
                                  "end": {"line": 1, "character": 2}}},
    ])


def rename(message):
    root = os.getcwd()
    name = message["params"]["newName"]

    def edit(line):
        return {"range": {"start": {"line": line, "character": 2},
                          "end": {"line": line, "character": 5}}, "newText": name}
    answer(message["id"], {"changes": {
        "file://" + root + "/a.go": [edit(0)],
        "file://" + root + "/pkg/b.go": [edit(7)],
        "file:///elsewhere/c.go": [edit(1)],
    }})


def flood():
    notice = {"jsonrpc": "2.0", "method": "window/logMessage",
              "params": {"type": 4, "message": "x" * 4096}}
    while True:
        send(notice)


def handle(message):
    method = message.get("method")
    if method is None:
        entry = waiting.get(message.get("id"))
        if entry:
            entry[1] = message.get("result")
            entry[0].set()
        return
    mode = os.environ.get("FAKE_LSP_INIT", "")
    if method == "initialize":
        if mode == "never":
            return
        if mode.startswith("slow:"):
            time.sleep(float(mode[5:]))
        answer(message["id"], {"capabilities": {"hoverProvider": True}})
        if mode == "flood" and not flooding[0]:
            flooding[0] = True
            threading.Thread(target=flood, daemon=True).start()
        if mode == "garbage":
            send_raw(b"this is not a frame\r\n\r\n" * 64)
        return
    if method == "textDocument/didOpen":
        doc = message["params"]["textDocument"]
        documents[doc["uri"]] = doc["text"]
        threading.Thread(target=publish, args=(doc["uri"], doc["version"]), daemon=True).start()
        return
    if method == "textDocument/didChange":
        doc = message["params"]["textDocument"]
        documents[doc["uri"]] = message["params"]["contentChanges"][-1]["text"]
        threading.Thread(target=publish, args=(doc["uri"], doc["version"]), daemon=True).start()
        return
    if method == "textDocument/didClose":
        documents.pop(message["params"]["textDocument"]["uri"], None)
        return
    handlers = {"textDocument/hover": hover, "textDocument/completion": completion,
                "textDocument/definition": definition, "textDocument/rename": rename}
    if method in handlers:
        threading.Thread(target=handlers[method], args=(message,), daemon=True).start()
    elif "id" in message:
        answer(message["id"], None)


def main():
    pids = os.environ.get("FAKE_LSP_PIDS")
    if pids:
        with open(os.path.join(pids, "server-%d" % os.getpid()), "w") as f:
            f.write(str(os.getpid()))
        if os.environ.get("FAKE_LSP_CHILD") == "1":
            child = subprocess.Popen(["sleep", "300"])
            with open(os.path.join(pids, "child-%d" % child.pid), "w") as f:
                f.write(str(child.pid))
    while True:
        message = read_message()
        if message is None:
            return
        log(message)
        handle(message)


if __name__ == "__main__":
    main()

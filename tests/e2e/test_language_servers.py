"""Language operations against the real language servers, installed at pinned versions by
tests/e2e/peers/install-lsp.sh (the tests skip when they are missing): for every server, the
diagnostics of a file with a real error, a completion, hover text, a definition and a rename
whose edits stay inside the workspace."""

import os
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS_BIN = os.path.join(HERE, "peers", "lsp", "node_modules", ".bin")
# Node servers take seconds to start and to load a project on a busy machine.
READY_TIMEOUT = 90


class Case:
    def __init__(self, language, command, path, text, error_line, completion, hover, definition,
                 rename, broken_line=None):
        self.language, self.command, self.path, self.text = language, command, path, text
        self.error_line = error_line
        self.broken_line = broken_line or error_line  # the line whose removal fixes the text
        self.completion = completion  # (line, column, a label expected among the items)
        self.hover = hover            # (line, column, a text the answer holds)
        self.definition = definition  # (line, column, expected locations or an error text)
        self.rename = rename          # (line, column, expected (line, column) starts or an error)

    def __repr__(self):
        return self.language


CASES = [
    Case("python", "pyright-langserver", "pkg/a.py",
         'def greet(name: str) -> str:\n    return "hi " + name\n\n\n'
         'count: int = "oops"\nprint(greet("x"))\n',
         error_line=5, completion=(6, 9, "greet"), hover=(6, 8, "greet"),
         definition=(6, 8, [{"path": "pkg/a.py", "line": 1, "column": 5}]),
         rename=(6, 8, [(1, 5), (6, 7)])),
    Case("typescript", "typescript-language-server", "src/a.ts",
         'function greet(name: string): string {\n  return "hi " + name;\n}\n'
         'const count: number = "oops";\nconsole.log(greet("x"));\n',
         error_line=4, completion=(5, 15, "greet"), hover=(5, 14, "greet"),
         definition=(5, 14, [{"path": "src/a.ts", "line": 1, "column": 10}]),
         rename=(5, 14, [(1, 10), (5, 13)])),
    Case("javascript", "typescript-language-server", "src/a.js",
         '// @ts-check\nfunction greet(name) {\n  return "hi " + name;\n}\n'
         'greet("x");\nconst broken = ;\n',
         error_line=6, completion=(5, 2, "greet"), hover=(5, 2, "greet"),
         definition=(5, 2, [{"path": "src/a.js", "line": 2, "column": 10}]),
         rename=(5, 2, [(2, 10), (5, 1)])),
    Case("shell", "bash-language-server", "run.sh",
         '#!/bin/bash\ngreet() {\n  echo "hi $1"\n}\ngreet world\nif [ -f x]; then echo a; fi\n',
         error_line=6, completion=(5, 3, "greet"), hover=(5, 1, "greet"),
         definition=(5, 2, [{"path": "run.sh", "line": 2, "column": 1}]),
         rename=(5, 2, [(2, 1), (5, 1)])),
    Case("yaml", "yaml-language-server", "conf/a.yaml",
         "base: &anchor\n  a: 1\nother: *anchor\nbad: [1, 2\n",
         # reported where the sequence should have ended
         error_line=5, broken_line=4, completion=(3, 1, "base"), hover=(1, 2, ""),
         definition=(3, 9, [{"path": "conf/a.yaml", "line": 2, "column": 3}]),
         rename=(3, 9, "Unhandled method textDocument/rename")),
    Case("json", "vscode-json-language-server", "a.json",
         '{\n  "name": "demo",\n  "list": [1, 2,],\n  "value": \n}\n',
         error_line=3, completion=(2, 4, "$schema"), hover=(2, 4, ""),
         definition=(2, 4, "Unhandled method textDocument/definition"),
         rename=(2, 4, "Unhandled method textDocument/rename")),
    Case("html", "vscode-html-language-server", "web/index.html",
         '<!DOCTYPE html>\n<html>\n<head><style>\na { color: ; }\n</style></head>\n<body>\n'
         '<div id="main">hello</div>\n</body>\n</html>\n',
         error_line=4, completion=(7, 2, "div"), hover=(7, 2, "div element"),
         definition=(7, 2, []),
         rename=(7, 2, [(7, 2), (7, 23)])),
    Case("css", "vscode-css-language-server", "web/site.css",
         ":root { --main-color: red; }\na { color: var(--main-color); }\nb { color: ; }\n",
         error_line=3, completion=(2, 20, "--main-color"), hover=(2, 5, "color"),
         definition=(2, 20, [{"path": "web/site.css", "line": 1, "column": 9}]),
         rename=(2, 20, [(1, 9), (2, 16)])),
]


def request(case, **extra):
    payload = {"workspaceId": "ws_1", "path": case.path, "text": case.text,
               "language": case.language}
    payload.update(extra)
    return payload


def until(step, timeout=READY_TIMEOUT):
    """Calls step() until it returns something other than None; its answer."""
    deadline = time.monotonic() + timeout
    while True:
        answer = step()
        if answer is not None:
            return answer
        assert time.monotonic() < deadline, "the server never answered"
        time.sleep(0.3)


def answered(agent, operation, payload):
    """The operation's answer once the server gives one: retried while it is still starting
    or busy loading the project."""
    def step():
        response = agent.send(operation, payload)
        if response["ok"]:
            return response
        message = response["error"]["message"]
        return None if "still starting" in message or "timed out" in message else response
    return until(step)


def server_diagnostics(agent, payload):
    """The server's list for the text, or None while the agent answers on its own."""
    listed = agent.call("diagnostics", payload)["diagnostics"]
    return None if any(d["source"].startswith("Wendloft") for d in listed) else listed


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_real_server(start_agent, workspace, case):
    program = os.path.join(SERVERS_BIN, case.command)
    if not os.access(program, os.X_OK):
        pytest.skip("pinned language servers not installed (tests/e2e/peers/install-lsp.sh)")
    full = workspace / case.path
    full.parent.mkdir(parents=True, exist_ok=True)
    full.write_text(case.text)
    agent = start_agent(workspace, env={"PATH": f"{SERVERS_BIN}:/usr/bin:/bin"})

    line, column, expected = case.hover
    hover = answered(agent, "hover", request(case, line=line, column=column))
    assert hover["ok"], hover
    assert expected in hover["payload"]["contents"]

    # The server's own list, once it has checked the text: an error on the broken line. While
    # tsserver loads its project it may publish an empty list first; the agent answers that.
    def with_error():
        listed = server_diagnostics(agent, request(case))
        if listed and any(d["severity"] == "error" and d["line"] == case.error_line
                          for d in listed):
            return listed
        return None
    listed = until(with_error)
    # The text without that line gets a list of its own, not the one published before.
    fixed = case.text.split("\n")
    del fixed[case.broken_line - 1]
    relisted = until(lambda: server_diagnostics(agent, request(case, text="\n".join(fixed))))
    old_errors = {d["message"] for d in listed if d["line"] == case.error_line}
    assert not any(d["message"] in old_errors for d in relisted), relisted

    line, column, label = case.completion
    items = agent.call("completions", request(case, line=line, column=column))["items"]
    assert label in [i["label"] for i in items], items
    assert not any("(fallback:" in i["detail"] for i in items)

    line, column, expected = case.definition
    response = answered(agent, "definition", request(case, line=line, column=column))
    if isinstance(expected, str):
        assert response["error"]["message"] == expected
    else:
        assert response["payload"] == {"locations": expected}

    line, column, expected = case.rename
    response = answered(agent, "rename", request(case, line=line, column=column,
                                                 newName="renamedThing"))
    if isinstance(expected, str):
        assert response["error"]["message"] == expected
    else:
        changes = response["payload"]["changes"]
        assert all(c["path"] == case.path for c in changes), changes
        assert sorted((c["startLine"], c["startCol"]) for c in changes) == expected
        assert all(c["text"] == "renamedThing" for c in changes)

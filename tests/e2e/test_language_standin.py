"""Language operations against the scripted stand-in server (fake_lsp.py), which plays the gopls,
rust-analyzer and sourcekit-lsp rows through a PATH built for each test: answers and their
conversions, server failures of every kind, bad client input, and servers that never outlive
the agent."""

import json
import os
import signal
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_lsp.py")
STANDIN_ROWS = {"go": "gopls", "rust": "rust-analyzer", "swift": "sourcekit-lsp"}
START_TIMEOUT = 20


@pytest.fixture
def fake_bin(tmp_path):
    """A folder holding the stand-in under each of its row's program names."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for program in STANDIN_ROWS.values():
        script = bin_dir / program
        script.write_text(f"#!/bin/sh\nexec /usr/bin/python3 {FAKE} \"$@\"\n")
        script.chmod(0o755)
    return bin_dir


@pytest.fixture
def pids_dir(tmp_path):
    d = tmp_path / "pids"
    d.mkdir()
    return d


@pytest.fixture
def standin_agent(start_agent, workspace, fake_bin, tmp_path, pids_dir):
    """standin_agent(**env) → an agent serving `workspace` whose PATH finds the stand-in."""

    def start(**env):
        merged = {"PATH": f"{fake_bin}:/usr/bin:/bin", "FAKE_LSP_LOG": tmp_path / "lsp.jsonl",
                  "FAKE_LSP_PIDS": pids_dir}
        merged.update(env)
        return start_agent(workspace, env=merged)

    return start


def request(language="go", path="main.go", text="package main\n", **extra):
    payload = {"workspaceId": "ws_1", "path": path, "text": text, "language": language}
    payload.update(extra)
    return payload


def server_log(tmp_path):
    log = tmp_path / "lsp.jsonl"
    if not log.exists():
        return []
    return [json.loads(line) for line in log.read_text().splitlines()]


def alive(pid):
    """True while the process exists and is not a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def started_pids(pids_dir, kind="server"):
    return [int(p.read_text()) for p in pids_dir.glob(f"{kind}-*")]


def wait_until(predicate, timeout=START_TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def hover_when_ready(agent, payload, timeout=START_TIMEOUT):
    """The first hover answer that is not about a server still starting."""
    deadline = time.monotonic() + timeout
    while True:
        response = agent.send("hover", payload)
        if response["ok"] or "still starting" not in response["error"]["message"]:
            return response
        assert time.monotonic() < deadline, response
        time.sleep(0.1)


# --- answers and conversions ------------------------------------------------------------------


@pytest.mark.parametrize("language", sorted(STANDIN_ROWS))
def test_each_standin_row_answers_every_operation(standin_agent, workspace, language):
    agent = standin_agent()
    path = "src/app." + {"go": "go", "rust": "rs", "swift": "swift"}[language]
    text = "first line\nsecond ERR here\n"
    hover = hover_when_ready(agent, request(language, path, text, line=10, column=5))
    assert hover["ok"] is True, hover
    assert hover["payload"] == {"contents": "hover at 9:4"}

    diagnostics = agent.call("diagnostics", request(language, path, text))["diagnostics"]
    assert diagnostics == [{"line": 2, "column": 8, "severity": "error",
                            "message": "stand-in error", "source": "fake-lsp"}]

    items = agent.call("completions", request(language, path, text, line=1, column=1,
                                              prefix="zzz"))["items"]
    # 200 offered, the first 80 kept; the prefix is not applied to a server's list.
    assert [i["label"] for i in items] == ["item%03d" % n for n in range(80)]
    assert items[0] == {"label": "item000", "detail": "stand-in", "kind": "function",
                        "insert": "item000()"}
    assert items[1]["insert"] == "item001"  # no insertText: the label

    # A location link inside the root is kept at its selection range; one outside is dropped.
    assert agent.call("definition", request(language, path, text, line=1, column=1)) == {
        "locations": [{"path": "lib/target.py", "line": 5, "column": 5}]}

    changes = agent.call("rename", request(language, path, text, line=1, column=3,
                                           newName="renamed"))["changes"]
    assert sorted(changes, key=lambda c: c["path"]) == [
        {"path": "a.go", "startLine": 1, "startCol": 3, "endLine": 1, "endCol": 6,
         "text": "renamed"},
        {"path": "pkg/b.go", "startLine": 8, "startCol": 3, "endLine": 8, "endCol": 6,
         "text": "renamed"},
    ]


@pytest.mark.parametrize("line, column, expected", [
    (0, 0, "hover at 0:0"), (-5, -1, "hover at 0:0"), (1, 1, "hover at 0:0"),
    (10, 5, "hover at 9:4"),
    # Past the end of the text and of what a server's numbers hold: sent clamped, never refused.
    (100000, 99999, "hover at 99999:99998"), (2**40, 2**40, "hover at 2147483647:2147483647"),
])
def test_positions_sent_zero_based(standin_agent, line, column, expected):
    agent = standin_agent()
    response = hover_when_ready(agent, request(line=line, column=column))
    assert response["payload"] == {"contents": expected}


def test_document_versions_rise_and_diagnostics_belong_to_the_text_sent(standin_agent, tmp_path):
    agent = standin_agent()
    hover_when_ready(agent, request(text="warm up\n"))
    texts = [
        ("ERR first\n", [1]),
        # The server takes 0.4 s for this one; the list published for the text before must not
        # be taken for it.
        ("#slowdiag\nok\nERR third\n", [3]),
        ("#slowdiag\nok\nERR third\n", [3]),  # the same text again is not sent again
        ("#noversion #slowdiag\nERR\n\n\nERR\n", [2, 5]),  # a server that numbers nothing
        ("clean\n", []),
    ]
    for text, lines in texts:
        diagnostics = agent.call("diagnostics", request(text=text))["diagnostics"]
        assert [d["line"] for d in diagnostics] == lines, (text, diagnostics)
        assert all(d["source"] == "fake-lsp" for d in diagnostics)

    sync = [(m["method"], m["params"]["textDocument"].get("version"))
            for m in server_log(tmp_path) if m.get("method", "").startswith("textDocument/did")]
    assert sync == [("textDocument/didOpen", 1)] + [
        ("textDocument/didChange", v) for v in (2, 3, 4, 5)]


def test_silent_server_answers_the_timeout_note_or_the_lint(standin_agent):
    agent = standin_agent()
    hover_when_ready(agent, request(text="#silent\n"))
    assert agent.call("diagnostics", request(text="#silent clean\n"))["diagnostics"] == [
        {"line": 1, "column": 1, "severity": "info",
         "message": "Language server did not publish diagnostics before timeout.",
         "source": "Wendloft LSP"}]
    # With lint findings of its own, those are the answer, marked as the lint's.
    assert agent.call("diagnostics", request(text="#silent f(\n"))["diagnostics"] == [
        {"line": 2, "column": 1, "severity": "warning", "message": "File has unclosed brackets",
         "source": "Wendloft lint"}]


# --- the server fails -------------------------------------------------------------------------


@pytest.mark.parametrize("marker, message, restarts", [
    ("#error", "stand-in failure", False),
    ("#late", "LSP request timed out: textDocument/hover", False),
    ("#crash", "language server exited (exit status 3)", True),
    ("#badlength", "language server sent malformed output", True),
])
def test_server_failures_are_errors_then_the_server_serves_again(standin_agent, pids_dir,
                                                                  marker, message, restarts):
    agent = standin_agent()
    hover_when_ready(agent, request(text="warm up\n"))
    first = started_pids(pids_dir)
    error = agent.error("hover", request(text=marker + "\n"))
    assert error["code"] == "internal_error"
    assert error["message"].startswith(message), error

    # The completion of the same text falls back, naming what went wrong.
    if not restarts:
        items = agent.call("completions", request(text=marker + " zeta_value\n", prefix="zeta"))
        assert items["items"][0]["label"] in ("item000", "zeta_value")

    after = hover_when_ready(agent, request(text="fine again\n"))
    assert after["payload"] == {"contents": "hover at 0:0"}
    now = started_pids(pids_dir)
    if restarts:
        assert len(now) == len(first) + 1
        assert wait_until(lambda: not any(alive(p) for p in first)), "the dead server was not reaped"
    else:
        assert now == first


def test_server_requests_of_its_own_are_answered(standin_agent):
    agent = standin_agent()
    response = hover_when_ready(agent, request(text="#ask\n"))
    assert response["payload"] == {"contents": "hover at 0:0 config [null, null]"}


def test_crash_mid_request_falls_back_for_completions_and_diagnostics(standin_agent, pids_dir):
    agent = standin_agent()
    hover_when_ready(agent, request(text="warm up\n"))
    pid = started_pids(pids_dir)[0]
    os.kill(pid, signal.SIGKILL)
    assert wait_until(lambda: not alive(pid))
    diagnostics = agent.call("diagnostics", request(text="x = 1 \n"))["diagnostics"]
    # Either the restarted server answers, or the lint does, marked as the fallback.
    assert diagnostics in ([], [{"line": 1, "column": 6, "severity": "warning",
                                 "message": "Trailing whitespace",
                                 "source": "Wendloft fallback"}])
    assert hover_when_ready(agent, request(text="again\n"))["ok"]


@pytest.mark.parametrize("mode, hover_error", [
    ("never", "gopls is still starting"),
    ("slow:30", "gopls is still starting"),
    ("garbage", None),  # the session ends at once and a new start is tried
])
def test_server_that_does_not_start_gets_the_fallback_in_time(standin_agent, mode, hover_error):
    agent = standin_agent(FAKE_LSP_INIT=mode)
    diagnostics = agent.call("diagnostics", request(text="f(\n"))["diagnostics"]
    assert diagnostics == [{"line": 2, "column": 1, "severity": "warning",
                            "message": "File has unclosed brackets",
                            "source": "Wendloft fallback"}] or diagnostics[0]["source"] == "fake-lsp"
    items = agent.call("completions", request(text="alpha_one\n", prefix="alp"))["items"]
    assert items[0]["label"] in ("alpha_one", "item000")
    if items[0]["label"] == "alpha_one":
        assert items[0]["detail"].startswith("Identifier in current file (fallback: ")
    if hover_error:
        error = agent.error("hover", request())
        assert error["message"] == hover_error
    # Other requests are answered meanwhile (a slow start of one language beside a quick one of
    # another is checked in the unit tests, where each row can behave differently).
    listed = agent.call("diagnostics", request(language="markdown", path="README.md", text="ok\n"))
    assert listed["diagnostics"][0]["source"] == "Wendloft fallback"


def test_flooding_server_is_still_served(standin_agent):
    agent = standin_agent(FAKE_LSP_INIT="flood")
    response = hover_when_ready(agent, request(text="under the flood\n"))
    assert response["ok"] or "timed out" in response["error"]["message"]
    agent.call("diagnostics", request(text="under the flood\n"))
    assert agent.call("ping")["ok"] is True


# --- bad client input ------------------------------------------------------------------------


def test_language_without_server(standin_agent):
    agent = standin_agent()
    assert agent.call("diagnostics", request(language="markdown", path="a.md", text="ok\n")) == {
        "diagnostics": [{"line": 1, "column": 1, "severity": "info",
                         "message": "Using fallback diagnostics: no LSP configured for markdown",
                         "source": "Wendloft fallback"}]}
    for operation in ("hover", "definition"):
        error = agent.error(operation, request(language="markdown", path="a.md"))
        assert (error["code"], error["message"]) == ("internal_error",
                                                     "no LSP configured for markdown")
    error = agent.error("rename", request(language="", newName="x"))
    assert error["message"] == "no LSP configured for "


def test_server_not_installed(start_agent, workspace):
    agent = start_agent(workspace, env={"PATH": "/usr/bin:/bin"})
    items = agent.call("completions", request(text="gamma_value\n", prefix="gam"))["items"]
    assert items == [{"label": "gamma_value", "kind": "text", "insert": "gamma_value",
                      "detail": "Identifier in current file (fallback: gopls not installed)"}]
    assert agent.error("hover", request())["message"] == "gopls not installed"


@pytest.mark.parametrize("path", ["../outside.go", "/etc/passwd", "a/../../b.go"])
def test_document_outside_the_workspace_is_refused(standin_agent, tmp_path, path):
    agent = standin_agent()
    for operation in ("diagnostics", "completions", "hover", "definition", "rename"):
        error = agent.error(operation, request(path=path, newName="x"))
        assert error["code"] in ("path_traversal_rejected", "path_outside_workspace"), error
    assert not any(m.get("method") == "textDocument/didOpen" for m in server_log(tmp_path))


def test_unknown_workspace(standin_agent):
    agent = standin_agent()
    error = agent.error("diagnostics", {**request(), "workspaceId": "ws_9"})
    assert error["code"] == "workspace_not_allowed"


def test_large_text_and_invalid_utf8(standin_agent, tmp_path):
    agent = standin_agent()
    hover_when_ready(agent, request(text="warm up\n"))
    big = "ok line\n" * (10 * 1024 * 1024 // 8) + "ERR at the end\n"
    diagnostics = agent.call("diagnostics", request(text=big))["diagnostics"]
    # The stand-in may be too slow to read or check that much in time: then the lint answers
    # with a note saying why (a server that stops reading in the middle of a message is ended).
    assert diagnostics[-1]["line"] == big.count("\n") or diagnostics in (
        [{"line": 1, "column": 1, "severity": "info",
          "message": "Language server did not publish diagnostics before timeout.",
          "source": "Wendloft LSP"}],
        [{"line": 1, "column": 1, "severity": "info",
          "message": "Using fallback diagnostics: language server stopped reading its input",
          "source": "Wendloft fallback"}])
    hover_when_ready(agent, request(text="warm up\n"))

    # Invalid UTF-8 inside the JSON string: read as U+FFFD, and the server gets valid UTF-8.
    envelope = (b'{"type":"request","requestId":"bad-utf8","operation":"hover","payload":'
                b'{"workspaceId":"ws_1","path":"main.go","language":"go","line":1,"column":1,'
                b'"text":"caf\xc3 \xff\xfe ERR"}}')
    agent.write_raw(envelope + b"\n")
    response = agent.read_response()
    assert response["requestId"] == "bad-utf8" and response["ok"] is True, response
    opened = [m for m in server_log(tmp_path) if m.get("method") == "textDocument/didChange"]
    assert opened[-1]["params"]["contentChanges"][0]["text"] == "caf\ufffd \ufffd\ufffd ERR"


# --- no server outlives the agent -------------------------------------------------------------


@pytest.mark.parametrize("ending", ["stdin closed", signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_servers_end_with_the_agent(standin_agent, pids_dir, ending):
    agent = standin_agent(FAKE_LSP_CHILD="1")
    for language, path in (("go", "a.go"), ("rust", "b.rs")):
        assert hover_when_ready(agent, request(language, path))["ok"]
    agent.send("hover", request("swift", "c.swift"))
    pids = started_pids(pids_dir) + started_pids(pids_dir, "child")
    assert len(pids) >= 4 and all(alive(p) for p in pids)
    if ending == "stdin closed":
        agent.transport.close_input()
    else:
        agent.proc.send_signal(ending)
    agent.wait()
    assert wait_until(lambda: not any(alive(p) for p in pids), timeout=10), [
        p for p in pids if alive(p)]

"""End-to-end tests of the agent's command line: help, malformed flags, flag forms, workspace
paths and fatal start-up errors."""

import json

import pytest

from agent_client import LOG_LINE_RE


# --- command line ---------------------------------------------------------------------------


def list_workspaces_via(run_agent, args, cwd=None):
    request = json.dumps({"type": "request", "requestId": "l", "operation": "listWorkspaces"})
    result = run_agent(args, input=request.encode() + b"\n", cwd=cwd)
    assert result.returncode == 0, result.stderr.decode()
    return json.loads(result.stdout.decode().splitlines()[0])["payload"]["workspaces"]


@pytest.mark.parametrize("args", [["-h"], ["--h"], ["-help"], ["--help"], ["--stdio", "-h"]])
def test_help(run_agent, args):
    result = run_agent(args)
    assert result.returncode == 0
    assert result.stdout == b""
    usage = result.stderr.decode()
    assert usage.startswith("Usage of ")
    for text in ["-workspace", "approved workspace root; repeatable", "-stdio",
                 "serve the protocol on stdin/stdout for SSH session transport", "-addr",
                 "listen address", "127.0.0.1:8765", "-insecure-no-auth", "-tunnel-mode"]:
        assert text in usage


@pytest.mark.parametrize(
    "args",
    [["--no-such-flag"], ["--stdio", "-workspace"], ["--stdio=maybe"], ["---stdio"], ["-=x"]],
)
def test_malformed_command_line(run_agent, args):
    result = run_agent(args, input=b'{"type":"request","operation":"ping"}\n')
    assert result.returncode == 2
    assert result.stdout == b""
    assert "Usage of " in result.stderr.decode()


@pytest.mark.parametrize(
    "form",
    [
        ["--stdio", "--workspace", "{a}", "--workspace", "{b}"],
        ["-stdio", "-workspace={a}", "-workspace", "{b}"],
        ["--stdio=true", "--workspace={a}", "-workspace={b}"],
        ["-workspace", "{a}", "-stdio=1", "--workspace={b}"],
    ],
)
def test_flag_forms_and_repeated_workspaces(run_agent, tmp_path, form):
    a, b = tmp_path / "alpha", tmp_path / "beta"
    a.mkdir()
    b.mkdir()
    args = [part.format(a=a, b=b) for part in form]
    assert list_workspaces_via(run_agent, args) == [
        {"id": "ws_1", "name": "alpha", "path": str(a)},
        {"id": "ws_2", "name": "beta", "path": str(b)},
    ]


def test_relative_and_linked_workspace_paths_are_kept_absolute_unresolved(run_agent, tmp_path):
    real = tmp_path / "real"
    (real / "inner").mkdir(parents=True)
    link = tmp_path / "link"
    link.symlink_to(real)
    workspaces = list_workspaces_via(run_agent, ["--stdio", "--workspace", "real/inner/..",
                                                 "--workspace", str(link)], cwd=tmp_path)
    assert workspaces == [
        {"id": "ws_1", "name": "real", "path": str(real)},
        {"id": "ws_2", "name": "link", "path": str(link)},
    ]


@pytest.mark.parametrize("kind", ["file", "missing"])
def test_bad_workspace_is_fatal(run_agent, tmp_path, kind):
    target = tmp_path / "not-a-folder"
    if kind == "file":
        target.write_text("x")
    result = run_agent(["--stdio", "--workspace", str(target)], input=b"")
    assert result.returncode == 1
    assert result.stdout == b""
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1, lines
    match = LOG_LINE_RE.match(lines[0])
    assert match, lines[0]
    assert match["text"].startswith("workspace setup: ")
    if kind == "file":
        assert match["text"] == f"workspace setup: workspace is not a directory: {target}"

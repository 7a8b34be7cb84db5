"""Children of every kind the agent starts (a terminal's shell, git, rg, the Claude stand-in, a
language-server stand-in) get no descriptor of the agent's, are all reaped while the agent
runs, and none outlives an agent ended by SIGKILL: not the jobs a terminal put in groups of
their own, not what ignores SIGHUP and SIGTERM, not what a language server started.

Each program runs behind a probe (hygiene_support.PROBE) that notes the descriptors it was
started with. The test becomes a subreaper, so what the agent leaves behind comes to it."""

import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

from claude_support import ShortHome, claude_env
from hygiene_support import (become_subreaper, family, kill_all, make_probes, probe_records,
                             reap_adopted, shared_links, still_running, wait_until, zombie_children)
from ws_support import NetworkAgent, request, run

HERE = os.path.dirname(os.path.abspath(__file__))
# Generous: the agent and its children run under sanitizers on a shared machine. How fast the
# orphans really go is measured by tools/spawn-soak.py.
PATIENCE = 30

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")


@pytest.fixture
def subreaper():
    become_subreaper(True)
    yield
    become_subreaper(False)
    reap_adopted()


@pytest.fixture
def setup(tmp_path, workspace):
    if not (shutil.which("git") and shutil.which("rg")):
        pytest.skip("needs git and rg")
    home = ShortHome()
    bin_dir = tmp_path / "bin"
    make_probes(str(bin_dir), {
        "sh": ["/bin/sh"],
        "git": [shutil.which("git")],
        "rg": [shutil.which("rg")],
        "claude": ["/usr/bin/python3", os.path.join(HERE, "fake_claude.py")],
        "gopls": ["/usr/bin/python3", os.path.join(HERE, "fake_lsp.py")],
    })
    git_env = dict(os.environ, HOME=home.path, GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(["git", "init", "-q", str(workspace)], check=True, env=git_env)
    (workspace / "main.go").write_text("package main\n// find me\n")
    env = claude_env(str(bin_dir), home.path)
    env.update(PATH=f"{bin_dir}:/usr/bin:/bin", GIT_CONFIG_NOSYSTEM="1", FAKE_LSP_CHILD="1",
               FAKE_LSP_PIDS=str(tmp_path), FAKE_CLAUDE_LOG=str(tmp_path / "claude.log"))
    yield bin_dir, env, home.path
    home.close()


def names_of(processes):
    names = set()
    for pid in processes:
        try:
            with open(f"/proc/{pid}/comm") as f:
                names.add(f.read().strip())
        except OSError:
            pass
    return names


def start_every_kind(agent, bin_dir, claude_log):
    """Starts one child of each kind; returns the names of those that are still running."""
    agent.call("terminalOpen", {"workspaceId": "ws_1", "shell": str(bin_dir / "sh")})
    # A job in a group of its own, deaf to SIGHUP and SIGTERM: only a SIGKILL to the whole
    # session ends it.
    agent.call("terminalInput", {"terminalId": "term-1",
                                 "data": "(trap '' HUP TERM; exec sleep 600) &\n"})
    assert wait_until(lambda: "sleep" in names_of(family(agent.proc.pid)), PATIENCE)

    assert agent.call("gitStatus", {"workspaceId": "ws_1"}) is not None
    found = agent.call("search", {"workspaceId": "ws_1", "query": "find me"})
    assert "main.go" in json.dumps(found)
    agent.call("diagnostics", {"workspaceId": "ws_1", "path": "main.go", "language": "go",
                               "text": "package main\n"})

    thread = agent.call("codexRequest", {"harness": "claude", "method": "thread/start",
                                         "params": {"cwd": str(agent.workspace)}})
    thread_id = thread["message"]["result"]["thread"]["id"]
    agent.call("codexRequest", {"harness": "claude", "method": "turn/start", "params": {
        "threadId": thread_id, "input": [{"type": "text", "text": "ASK"}]}})
    # Once it has read the turn, the stand-in asks the user and waits (30 s) for the answer.
    assert wait_until(lambda: claude_log.exists() and '"stdin"' in claude_log.read_text(), PATIENCE)
    return {"sh", "gopls", "claude"}


def test_children_hold_nothing_of_the_agent_and_die_with_it(start_agent, workspace, setup,
                                                            subreaper, tmp_path):
    bin_dir, env, home = setup
    agent = start_agent(workspace, env=env, home=home)
    agent.workspace = workspace
    agent_pid = agent.proc.pid
    live = start_every_kind(agent, bin_dir, tmp_path / "claude.log")

    records = probe_records(str(bin_dir))
    assert {r["name"] for r in records} >= {"sh", "git", "rg", "claude", "gopls"}, records
    # Started with 0, 1 and 2 only.
    assert [r for r in records if r["fds"]] == []
    # And still holding nothing of the agent's, whatever they opened since.
    running = [r for r in records if r["name"] in live]
    assert {r["name"] for r in running} == live
    assert {r["name"]: shared_links(r["pid"], agent_pid) for r in running} == {n: {} for n in live}

    # Whatever ended (git, rg, probes) has been reaped.
    assert wait_until(lambda: not zombie_children(agent_pid), PATIENCE), zombie_children(agent_pid)

    left = family(agent_pid)
    # The terminal's job and the language server's child.
    assert len([p for p in left if names_of([p]) == {"sleep"}]) == 2, names_of(left)
    keys = [p.key for p in left.values()]
    try:
        agent.proc.send_signal(signal.SIGKILL)
        agent.proc.wait(PATIENCE)

        def none_left():
            reap_adopted()
            return not still_running(keys)

        assert wait_until(none_left, PATIENCE), still_running(keys)
    finally:
        kill_all(keys)


def inheritable_descriptors(pid):
    """The descriptors above 2 of process `pid` that an exec would not close: {fd: link}."""
    found = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                flags = int(f.read().split("flags:")[1].split()[0], 8)
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if int(fd) > 2 and not flags & os.O_CLOEXEC:
            found[int(fd)] = link
    return found


def test_every_descriptor_of_a_serving_agent_is_close_on_exec(workspace):
    """Sockets the network library opens (the listener, each connection) included: a child
    started by any means other than the agent's own helpers would get them otherwise."""
    agent = NetworkAgent(workspace)
    try:
        async def session():
            async with agent.connect() as conn:
                answer = await request(conn, "search", {"workspaceId": "ws_1", "query": "x"})
                assert answer["ok"] is True, answer
                return inheritable_descriptors(agent.pid())

        assert run(session()) == {}
    finally:
        agent.close()

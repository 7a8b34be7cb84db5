"""Search and Git through the built agent over standard input and output, with real rg and git."""

import json
import os
import subprocess
import tempfile

import pytest

AGENT = os.environ.get("WENDLOFT_AGENT")


class StdioAgent:
    def __init__(self, workspace, env):
        self.proc = subprocess.Popen(
            [AGENT, "--stdio", "--workspace", workspace],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
        self.counter = 0

    def request(self, operation, payload):
        self.counter += 1
        rid = "r%d" % self.counter
        message = {"type": "request", "requestId": rid, "operation": operation, "payload": payload}
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert answer["requestId"] == rid
        return answer

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture
def repo():
    if not AGENT:
        pytest.skip("WENDLOFT_AGENT is not set")
    with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, HOME=home, GIT_CONFIG_GLOBAL=os.path.join(home, ".gitconfig"),
                   GIT_CONFIG_NOSYSTEM="1")
        with open(env["GIT_CONFIG_GLOBAL"], "w") as f:
            f.write("[user]\n\tname = E2E\n\temail = e2e@example.com\n[init]\n\tdefaultBranch = main\n")
        subprocess.run(["git", "init", "-q", work], check=True, env=env)
        os.makedirs(os.path.join(work, "src"))
        with open(os.path.join(work, "src", "main.go"), "w") as f:
            f.write("package main\n// -x marks the spot <here>\n")
        agent = StdioAgent(work, env)
        yield agent, work, env
        agent.close()


def test_search_both_backends(repo):
    agent, work, env = repo
    payload = {"workspaceId": "ws_1", "query": "-X", "path": "src", "limit": 0}
    with_rg = agent.request("search", payload)
    assert with_rg["ok"], with_rg
    assert with_rg["payload"]["results"] == [{
        "path": "main.go", "line": 2, "column": 4, "preview": "// -x marks the spot <here>",
        "matches": [{"start": 3, "length": 2}]}]

    # Without rg on the search path the built-in walker answers the same records.
    no_rg = dict(env, PATH="/nonexistent")
    walker = StdioAgent(work, no_rg)
    try:
        assert walker.request("search", payload)["payload"] == with_rg["payload"]
        bad = walker.request("search", dict(payload, query="(", regex=True))
        assert bad["error"]["code"] == "invalid_search_regex"
    finally:
        walker.close()


def test_git_status_commit_round_trip(repo):
    agent, work, env = repo
    status = agent.request("gitStatus", {"workspaceId": "ws_1"})
    assert status["ok"]
    assert status["payload"]["files"] == [{"path": "src/", "status": "??"}]

    commit = agent.request("gitRequest", {"workspaceId": "ws_1", "method": "git/commit",
                                          "params": {"message": "first", "stageAll": True}})
    assert commit["ok"], commit
    assert commit["payload"]["result"]["hash"]

    detailed = agent.request("gitRequest", {"workspaceId": "ws_1", "method": "git/status"})
    result = detailed["payload"]["result"]
    assert result["isRepo"] is True and result["dirty"] is False and result["files"] == []
    assert list(result) == sorted(result)

    clean = agent.request("gitStatus", {"workspaceId": "ws_1"})
    assert clean["payload"] == {"branch": "main", "files": None}

    again = agent.request("gitRequest", {"workspaceId": "ws_1", "method": "git/commit", "params": None})
    assert again["error"]["code"] == "nothing_to_commit"
    bad = agent.request("gitRequest", {"workspaceId": "ws_1", "method": "git/status", "params": [1]})
    assert bad["error"]["code"] == "invalid_git_params"

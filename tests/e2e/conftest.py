"""Fixtures that run the built agent (path in WENDLOFT_AGENT) for end-to-end tests.

Each agent gets a clean environment: PATH, a HOME of the test's own, sanitizer settings, and
nothing from the caller's VANTREL_* variables unless a test passes them.
"""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from agent_client import DEFAULT_TIMEOUT, AgentClient, StdioTransport  # noqa: E402

# Variables passed through from the caller's environment.
_PASSED_THROUGH = ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "TZ")


@pytest.fixture(scope="session")
def agent_path():
    path = os.environ.get("WENDLOFT_AGENT", "")
    if not path:
        pytest.fail("WENDLOFT_AGENT is not set: point it at the built wendloft-agent", pytrace=False)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.fail(f"WENDLOFT_AGENT={path!r} is not an executable file", pytrace=False)
    return os.path.abspath(path)


@pytest.fixture
def home_dir(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    return home


@pytest.fixture
def workspace(tmp_path):
    """An empty folder to serve as the first workspace root."""
    ws = tmp_path / "ws"
    ws.mkdir()
    return ws


@pytest.fixture
def agent_env(home_dir):
    """agent_env(**overrides) → the environment an agent runs with; a value None removes it."""

    def make(home=None, **overrides):
        env = {k: os.environ[k] for k in _PASSED_THROUGH if k in os.environ}
        env.setdefault("PATH", "/usr/bin:/bin")
        env["HOME"] = str(home if home is not None else home_dir)
        for key, value in overrides.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = str(value)
        return env

    return make


class StdioAgent(AgentClient):
    """A running agent in --stdio mode together with its client."""

    @property
    def proc(self):
        return self.transport.proc

    def write_raw(self, data):
        self.transport.write_raw(data)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        return self.transport.wait(timeout)

    def stderr_text(self):
        return self.transport.stderr_text()


@pytest.fixture
def start_agent(agent_path, agent_env):
    """start_agent(*workspaces, args=(), env=None, cwd=None, home=None) → StdioAgent.

    `env` holds overrides for agent_env; every agent started is stopped at teardown."""
    started = []

    def start(*workspaces, args=(), env=None, cwd=None, home=None):
        argv = [agent_path, "--stdio"]
        for ws in workspaces:
            argv += ["--workspace", str(ws)]
        argv += list(args)
        transport = StdioTransport(argv, env=agent_env(home=home, **(env or {})), cwd=cwd)
        agent = StdioAgent(transport)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.close()


@pytest.fixture
def agent(start_agent, workspace):
    """An agent serving the `workspace` folder as ws_1."""
    return start_agent(workspace)


@pytest.fixture
def run_agent(agent_path, agent_env):
    """run_agent(args, input=b"", env=None, cwd=None) → CompletedProcess with bytes output."""

    def run(args, input=b"", env=None, cwd=None, timeout=DEFAULT_TIMEOUT):
        return subprocess.run(
            [agent_path, *args],
            input=input,
            capture_output=True,
            env=agent_env(**(env or {})),
            cwd=cwd,
            timeout=timeout,
        )

    return run

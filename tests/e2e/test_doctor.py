"""End-to-end tests of `wendloft-agent doctor` and `--version`: tools present, missing, broken
or slow on a PATH built for each test, a busy listen address, the state folder's permissions,
the relay, the Secret Service, the JSON report and the exit status."""

import json
import pathlib
import re
import shutil
import socket
import tempfile

import pytest

LANGUAGE_SERVERS = [
    "sourcekit-lsp", "typescript-language-server", "gopls", "rust-analyzer",
    "pyright-langserver", "vscode-json-language-server", "vscode-html-language-server",
    "vscode-css-language-server", "yaml-language-server", "bash-language-server",
]
OPTIONAL_TOOLS = ["rg", "codex", "claude", "ngrok"]
VERSION_LINE = re.compile(r"^wendloft-agent \d+\.\d+\.\d+ \(build ([0-9a-f]{7,40}|unknown)\)$")


def write_stub(folder, name, body):
    path = folder / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return path


class ToolPath:
    """A folder of programs that becomes the agent's whole PATH."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir()

    def real(self, name):
        found = shutil.which(name)
        if found is None:
            pytest.skip(f"{name} is not installed")
        (self.folder / name).symlink_to(found)

    def stub(self, name, body=None):
        write_stub(self.folder, name, body or f'echo "{name} 1.0.0"')

    def everything(self, secret_service="running"):
        self.real("git")
        for name in OPTIONAL_TOOLS + LANGUAGE_SERVERS:
            self.stub(name)
        if secret_service == "running":
            self.stub("dbus-send", 'echo "method return"; echo "   boolean true"')

    @property
    def value(self):
        return str(self.folder)


@pytest.fixture
def tools(tmp_path):
    return ToolPath(tmp_path / "bin")


@pytest.fixture
def doctor(run_agent, tools):
    """doctor(*args, env=None) → (exit status, text output)."""

    def run(*args, env=None):
        result = run_agent(["doctor", *args], env={"PATH": tools.value, **(env or {})})
        assert result.stderr == b"", result.stderr.decode()
        return result.returncode, result.stdout.decode()

    return run


@pytest.fixture
def doctor_json(doctor):
    def run(*args, env=None):
        status, out = doctor("--json", *args, env=env)
        report = json.loads(out)
        return status, report, {check["name"]: check for check in report["checks"]}

    return run


def line_of(text, name):
    for line in text.splitlines():
        if line[2:].startswith(name + ":"):
            return line
    raise AssertionError(f"no line for {name!r} in:\n{text}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- version ----------------------------------------------------------------------------------


@pytest.mark.parametrize("args", [["--version"], ["-version"], ["doctor", "--version"]])
def test_version_line(run_agent, args):
    result = run_agent(args)
    assert result.returncode == 0
    assert result.stderr == b""
    assert VERSION_LINE.match(result.stdout.decode().rstrip("\n")), result.stdout


# --- tools --------------------------------------------------------------------------------------


def test_every_tool_present_is_ready(doctor, tools, home_dir):
    tools.everything()
    status, out = doctor("--addr", f"127.0.0.1:{free_port()}")
    assert status == 0, out
    assert out.splitlines()[1] == f"PATH: {tools.value}"
    for name in ["agent", "git", "listen address", "state folder", "trusted devices",
                 "approval sockets", "secret service", "allowed locations"] + OPTIONAL_TOOLS:
        assert line_of(out, name).startswith("✓ "), out
    assert line_of(out, "codex") == f"✓ codex: codex 1.0.0 ({tools.value}/codex)"
    assert "hint:" not in out
    assert out.endswith("Ready for network mode.\n")


@pytest.mark.parametrize(
    "present, status, failed",
    [
        # git is the one program every mode needs.
        ([], 1, ["git"] + OPTIONAL_TOOLS + LANGUAGE_SERVERS),
        (["git"], 0, OPTIONAL_TOOLS + LANGUAGE_SERVERS),
        (["git", "rg", "codex"], 0, ["claude", "ngrok"] + LANGUAGE_SERVERS),
    ],
)
def test_missing_tools(doctor, tools, present, status, failed):
    for name in present:
        tools.real(name) if name in ("git", "rg") else tools.stub(name)
    code, out = doctor("--stdio")
    assert code == status, out
    for name in failed:
        line = line_of(out, name)
        assert line.startswith(f"✗ {name}: not found on PATH"), line
        assert line.endswith("(optional)") == (name != "git"), line
    assert ("Not ready for stdio mode: git." in out) == (status == 1)
    # Each missing program says how to get it.
    hints = [line for line in out.splitlines() if line.startswith("    hint: ")]
    assert len(hints) >= len(failed)


def test_language_server_shared_by_languages_is_one_line(doctor_json, tools):
    tools.everything()
    _, report, checks = doctor_json("--stdio")
    servers = [c for c in report["checks"] if c["kind"] == "languageServer"]
    assert sorted(c["name"] for c in servers) == sorted(LANGUAGE_SERVERS)
    assert checks["typescript-language-server"]["languages"] == ["typescript", "javascript"]
    assert checks["vscode-json-language-server"]["languages"] == ["json"]


@pytest.mark.parametrize(
    "body, mark, summary",
    [
        ('echo "error: Unknown binary" >&2; exit 3', "✗", 'failed (status 3): error: Unknown binary'),
        ("exec /bin/sleep 30", "?", "gave no answer within"),
        ('echo; echo "   codex-cli 0.9.1  "; echo second', "✓", "codex-cli 0.9.1 ("),
    ],
)
def test_version_answers(doctor, tools, body, mark, summary):
    tools.real("git")
    tools.stub("codex", body)
    code, out = doctor("--stdio")
    assert code == 0, out  # codex is optional whatever it answers
    line = line_of(out, "codex")
    assert line.startswith(mark + " codex: "), line
    assert summary in line, line


@pytest.mark.parametrize("present, status", [(False, 1), (True, 0)])
def test_tunnel_mode_needs_ngrok(doctor, tools, present, status):
    tools.real("git")
    if present:
        tools.stub("ngrok", 'echo "ngrok version 3.5.0"')
    code, out = doctor("--tunnel-mode", "NGROK", "--addr", f"0.0.0.0:{free_port()}")
    assert code == status, out
    assert out.startswith("wendloft-agent doctor, for tunnel mode\n")
    assert line_of(out, "ngrok").endswith("(optional)") is False
    # In ngrok mode a wildcard host is served on the loopback address.
    assert line_of(out, "listen address").startswith("✓ listen address: 127.0.0.1:")


def test_unsupported_tunnel_mode(doctor, tools):
    tools.real("git")
    code, out = doctor("--tunnel-mode", "cloudflare", "--addr", f"127.0.0.1:{free_port()}")
    assert code == 1
    assert line_of(out, "tunnel mode") == '✗ tunnel mode: unsupported tunnel mode "cloudflare"'


# --- listen address -----------------------------------------------------------------------------


def test_busy_listen_address(doctor, tools):
    tools.real("git")
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        code, out = doctor("--addr", f"127.0.0.1:{port}")
        assert code == 1, out
        assert line_of(out, "listen address").startswith(f"✗ listen address: 127.0.0.1:{port} ")
        assert "Not ready for network mode: listen address." in out
        # Over stdio there is no listener, so the same address does not matter.
        code, out = doctor("--stdio", "--addr", f"127.0.0.1:{port}")
        assert code == 0, out
        assert "listen address" not in out


@pytest.mark.parametrize("addr", ["localhost", "127.0.0.1:http"])
def test_listen_address_that_is_not_host_port(doctor, tools, addr):
    tools.real("git")
    code, out = doctor("--addr", addr)
    assert code == 1
    assert line_of(out, "listen address").startswith("✗ listen address: ")


# --- state folder -------------------------------------------------------------------------------


DEVICE = {"id": "ipad-1", "name": "iPad", "publicKey": "key", "createdAt": "2024-05-01T09:30:00Z",
          "lastSeenAt": "2024-05-01T09:30:00Z"}


def make_state(home, folder_mode=0o700, file_mode=0o600, text=None):
    state = home / ".wendloft"
    state.mkdir()
    if text is not None:
        store = state / "trusted-devices.json"
        store.write_text(text)
        store.chmod(file_mode)
    state.chmod(folder_mode)
    return state


@pytest.mark.parametrize(
    "folder_mode, file_mode, text, status, marks, devices",
    [
        (None, None, None, 0, {"state folder": "✓", "trusted devices": "✓"}, 0),
        (0o700, 0o600, json.dumps([DEVICE, dict(DEVICE, id="ipad-2")]), 0,
         {"state folder": "✓", "trusted devices": "✓"}, 2),
        (0o755, 0o600, "[]", 1, {"state folder": "✗", "trusted devices": "✓"}, 0),
        (0o700, 0o644, json.dumps([DEVICE]), 1, {"state folder": "✓", "trusted devices": "✗"}, 1),
        (0o700, 0o600, "{not json", 1, {"trusted devices": "✗"}, None),
        (0o700, 0o600, '{"id": "x"}', 1, {"trusted devices": "✗"}, None),
    ],
)
def test_state_folder(doctor_json, doctor, tools, home_dir, folder_mode, file_mode, text, status,
                      marks, devices):
    tools.real("git")
    if folder_mode is not None:
        make_state(home_dir, folder_mode, file_mode, text)
    code, report, checks = doctor_json("--stdio")
    assert code == status, report
    assert checks["trusted devices"].get("devices") == devices
    code, out = doctor("--stdio")
    for name, mark in marks.items():
        assert line_of(out, name).startswith(mark + " "), out
    if folder_mode == 0o755:
        assert f"    hint: chmod 700 {home_dir}/.wendloft" in out
    if file_mode == 0o644:
        assert f"    hint: chmod 600 {home_dir}/.wendloft/trusted-devices.json" in out


def test_trust_store_flag_is_the_file_examined(doctor_json, tools, tmp_path):
    tools.real("git")
    store = tmp_path / "elsewhere.json"
    store.write_text(json.dumps([DEVICE]))
    store.chmod(0o600)
    code, _, checks = doctor_json("--stdio", "--trust-store", str(store))
    assert code == 0
    assert checks["trusted devices"]["path"] == str(store)
    assert checks["trusted devices"]["devices"] == 1


@pytest.fixture
def short_folder():
    # The socket's whole path must fit a Unix socket address, or the agent falls back to /tmp.
    folder = tempfile.mkdtemp(prefix="wl-", dir="/tmp")
    yield pathlib.Path(folder)
    shutil.rmtree(folder)


def test_approval_folder_of_another_kind(doctor, tools, short_folder):
    tools.real("git")
    (short_folder / "wendloft").write_text("a file where the folder belongs")
    code, out = doctor("--stdio", env={"XDG_CACHE_HOME": short_folder})
    assert code == 0  # only Claude Code's approvals need it
    line = line_of(out, "approval sockets")
    assert line.startswith("✗ approval sockets: ") and line.endswith("(optional)"), line


# --- workspaces and allowed locations -----------------------------------------------------------


def test_workspaces_and_allowed_locations(doctor_json, tools, tmp_path, home_dir):
    tools.real("git")
    (tmp_path / "projects").mkdir()
    allowed = f"{tmp_path}/projects:{tmp_path}/gone"
    code, _, checks = doctor_json("--stdio", "--workspace", str(tmp_path),
                                  env={"VANTREL_ALLOWED_ROOTS": allowed})
    assert code == 0
    assert checks["allowed locations"]["status"] == "ok"
    assert checks["allowed locations"]["locations"] == [f"{tmp_path}/projects", f"{tmp_path}/gone"]
    assert "(missing)" in checks["allowed locations"]["summary"]
    assert checks[f"workspace {tmp_path}"]["status"] == "ok"

    code, _, checks = doctor_json("--stdio", "--workspace", str(tmp_path / "nowhere"),
                                  env={"VANTREL_ALLOWED_ROOTS": f"{tmp_path}/gone"})
    assert code == 1
    assert checks[f"workspace {tmp_path}/nowhere"]["status"] == "failed"
    assert checks["allowed locations"]["status"] == "failed"
    assert checks["allowed locations"]["required"] is False


# --- relay --------------------------------------------------------------------------------------


def test_relay(doctor_json, tools):
    tools.real("git")
    with socket.socket() as relay:
        relay.bind(("127.0.0.1", 0))
        relay.listen(4)
        port = relay.getsockname()[1]
        cases = [
            (["--relay-url", f"ws://127.0.0.1:{port}/relay", "--relay-session", "s1"], 0, "ok"),
            (["--relay-url", f"ws://127.0.0.1:{port}/relay"], 1, "failed"),  # no session
            (["--relay-url", "relay.example.com", "--relay-session", "s1"], 1, "failed"),
            (["--relay-url", f"ws://127.0.0.1:{free_port()}/", "--relay-session", "s1"], 1,
             "failed"),
        ]
        for args, status, relay_status in cases:
            code, _, checks = doctor_json("--stdio", *args)
            assert code == status, args
            assert checks["relay"]["status"] == relay_status, (args, checks["relay"])
            assert checks["relay"]["required"] is True
            if relay_status != "ok":
                assert checks["relay"]["hint"], args


def test_no_relay_check_without_relay_url(doctor_json, tools):
    tools.real("git")
    _, _, checks = doctor_json("--stdio")
    assert "relay" not in checks


# --- Secret Service ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "stub, status",
    [
        (None, "unknown"),
        ('echo "Failed to open connection to session message bus" >&2; exit 1', "unknown"),
        ('echo "method return"; echo "   boolean true"', "ok"),
        ('case "$*" in *NameHasOwner*) echo "   boolean false";; '
         '*) echo "   array ["; echo "      string \\"org.freedesktop.secrets\\""; echo "   ]";; esac',
         "ok"),
        ('case "$*" in *NameHasOwner*) echo "   boolean false";; *) echo "   array [ ]";; esac',
         "failed"),
        ("exec /bin/sleep 30", "unknown"),
    ],
)
def test_secret_service(doctor_json, tools, stub, status):
    tools.real("git")
    if stub is not None:
        tools.stub("dbus-send", stub)
    code, _, checks = doctor_json("--stdio")
    assert code == 0  # the agent itself never needs it
    assert checks["secret service"]["status"] == status, checks["secret service"]


# --- JSON report --------------------------------------------------------------------------------


def test_json_report_shape(doctor_json, tools):
    tools.everything()
    code, report, checks = doctor_json("--addr", f"127.0.0.1:{free_port()}")
    assert code == 0
    assert list(report) == ["version", "build", "mode", "ready", "searchPath", "checks"]
    assert report["mode"] == "network" and report["ready"] is True
    assert report["searchPath"] == tools.value
    for check in report["checks"]:
        assert check["status"] in ("ok", "failed", "unknown"), check
        assert check["kind"] in ("agent", "tool", "languageServer", "network", "state", "host")
        assert isinstance(check["required"], bool) and check["summary"], check
        assert "hint" not in check or check["status"] != "ok", check
    assert checks["agent"]["version"] == report["version"]
    assert checks["git"]["required"] is True and checks["git"]["path"] == f"{tools.value}/git"
    assert checks["codex"]["version"] == "codex 1.0.0"
    assert checks["state folder"]["required"] is True


def test_json_report_not_ready(doctor_json, tools):
    code, report, checks = doctor_json("--stdio")
    assert code == 1
    assert report["ready"] is False
    assert checks["git"]["status"] == "failed" and checks["git"]["hint"]


@pytest.mark.parametrize("args, status", [(["--no-such-flag"], 2), (["-h"], 0)])
def test_doctor_command_line(run_agent, args, status):
    result = run_agent(["doctor", *args])
    assert result.returncode == status
    assert result.stdout == b""
    assert "Usage of wendloft-agent doctor" in result.stderr.decode()
    assert "-json" in result.stderr.decode()

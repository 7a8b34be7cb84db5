"""End-to-end tests of the agent's core over --stdio: envelopes and errors, version negotiation,
ping and host information, the command line, the stdin stream, workspaces, listings, and
opening and saving files."""

import hashlib
import json
import os
import socket
import stat
import subprocess
import time

import pytest

from agent_client import ABSENT, LOG_LINE_RE

TRAVERSAL = ("path_traversal_rejected", "Path escapes the workspace root.")
NOT_FOUND = ("not_found", "File or directory was not found.")
NOT_ALLOWED_WS = ("workspace_not_allowed", "Workspace is not approved by this host.")
INVALID_PAYLOAD = ("invalid_payload", "Invalid operation payload.")
INVALID_HELLO = ("invalid_payload", "Invalid client hello payload.")
UNSUPPORTED = ("protocol_version_unsupported", "Host cannot select a supported protocol version.")
NOT_FILE = ("not_file", "Path is not a file.")
LARGE_EDIT = ("large_file", "Edited content exceeds v1 editable file limits.")
NOT_ALLOWED_PATH = ("path_not_allowed", "That folder is outside the allowed local project locations.")


def content_version(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def stat_version(path):
    st = os.stat(path)
    return f"stat:{st.st_size}:{st.st_mtime_ns}:{st.st_mode & 0o777:o}"


def default_host_id():
    return "host_" + hashlib.sha256((socket.gethostname() or "darwin").encode()).hexdigest()[:12]


def assert_error(response, code, message, details=None):
    """An error answer: ok false, no payload, the error's fields in their fixed order."""
    assert response["ok"] is False, response
    assert "payload" not in response
    error = response["error"]
    expected_keys = ["code", "message", "retryable"] + (["details"] if details else [])
    assert list(error) == expected_keys, error
    assert (error["code"], error["message"], error["retryable"]) == (code, message, False)
    if details:
        assert error["details"] == details


def write_bytes(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


# --- version negotiation, ping, host information ------------------------------------------

OK_HELLO = "ok"


@pytest.mark.parametrize(
    "payload, expected",
    [
        ({"supportedProtocolVersions": [2, 1]}, OK_HELLO),
        ({"supportedProtocolVersions": [1]}, OK_HELLO),
        ({"SUPPORTEDprotocolVersions": [1], "appVersion": "9", "extra": True}, OK_HELLO),
        ({"supportedProtocolVersions": [2]}, UNSUPPORTED),
        ({"supportedProtocolVersions": []}, UNSUPPORTED),
        ({}, UNSUPPORTED),
        (None, UNSUPPORTED),  # null is the zero record: no versions listed
        (ABSENT, INVALID_HELLO),
        ({"supportedProtocolVersions": "1"}, INVALID_HELLO),
        ({"supportedProtocolVersions": ["1"]}, INVALID_HELLO),
        ([1], INVALID_HELLO),
    ],
)
def test_hello_negotiation(agent, payload, expected):
    response = agent.hello(payload, request_id="hello-1")
    assert response["requestId"] == "hello-1"
    if expected == OK_HELLO:
        assert response["ok"] is True and "error" not in response
        answer = response["payload"]
        assert list(answer) == ["protocolVersion", "hostId", "agentBuild", "capabilities"]
        assert answer["protocolVersion"] == 1
        assert answer["agentBuild"] == "14"
        assert answer["hostId"] == default_host_id()
    elif expected == UNSUPPORTED:
        assert_error(response, *UNSUPPORTED, details={"hostProtocolVersion": 1})
    else:
        assert_error(response, *expected)


@pytest.mark.parametrize("with_claude", [False, True])
def test_capabilities_follow_claude_on_path(start_agent, tmp_path, with_claude):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    if with_claude:
        fake = bin_dir / "claude"
        fake.write_text("#!/bin/sh\nexit 0\n")
        fake.chmod(0o755)
    agent = start_agent(env={"PATH": f"{bin_dir}:/usr/bin:/bin"} if with_claude else {"PATH": str(bin_dir)})
    expected = {"codex": True, "terminal": True, "git": True, "projectBrowser": True, "clientLogs": True}
    if with_claude:
        expected = {"codex": True, "claudeCode": True, "terminal": True, "git": True,
                    "projectBrowser": True, "clientLogs": True}
    for caps in (agent.call("hostInfo")["capabilities"],
                 agent.hello({"supportedProtocolVersions": [1]})["payload"]["capabilities"]):
        assert list(caps.items()) == list(expected.items())


@pytest.mark.parametrize("payload", [ABSENT, None, {}, {"unused": [1, 2]}])
def test_ping(agent, payload):
    before = time.time()
    response = agent.send("ping", payload)
    assert response["ok"] is True
    answer = response["payload"]
    assert list(answer) == ["ok", "serverTime"] and answer["ok"] is True
    assert before - 5 <= answer["serverTime"] <= time.time() + 5
    assert round(answer["serverTime"] * 1000) == pytest.approx(answer["serverTime"] * 1000, abs=1e-3)


@pytest.mark.parametrize(
    "host_id_env, expected",
    [
        (None, None),
        ("", None),
        ("   \t", None),  # white space only: the computed id stays
        ("host_custom", "host_custom"),
        (" spaced id ", " spaced id "),  # used as it stands
    ],
)
def test_host_info_and_host_id(start_agent, host_id_env, expected):
    agent = start_agent(env={"VANTREL_HOST_ID": host_id_env})
    expected = expected or default_host_id()
    response = agent.send("hostInfo")  # no payload needed
    assert response["ok"] is True
    info = response["payload"]
    assert list(info)[:5] == ["protocolVersion", "hostId", "agentBuild", "capabilities", "languageServers"]
    assert set(info) <= {"protocolVersion", "hostId", "agentBuild", "capabilities", "languageServers",
                         "trustedDevices", "relayMode", "relaySessionId", "relayVersion"}
    assert (info["protocolVersion"], info["hostId"], info["agentBuild"]) == (1, expected, "14")
    assert isinstance(info["languageServers"], list)
    assert agent.hello({"supportedProtocolVersions": [1]})["payload"]["hostId"] == expected


# --- envelopes the agent cannot serve -----------------------------------------------------


@pytest.mark.parametrize("operation", ["Ping", "PING", "ping ", " ping", "", "noSuchOperation"])
def test_unknown_operation(agent, operation):
    assert_error(agent.send(operation), "unknown_operation", "Unknown operation.")


@pytest.mark.parametrize(
    "text",
    [
        "[1, 2]",
        '"just text"',
        "true",
        "42",
        '{"type": "request", "requestId": 7, "operation": "ping"}',
        '{"type": 1, "requestId": "x"}',
        '{"type": "request", "requestId": "x", "operation": ["ping"]}',
    ],
)
def test_not_an_envelope_is_invalid_json(agent, text):
    response = agent.send_envelope(text)
    assert "requestId" not in response
    assert_error(response, "invalid_json", "Request is not valid JSON.")
    assert agent.call("ping")["ok"] is True  # the session goes on


@pytest.mark.parametrize(
    "envelope, request_id",
    [
        ({"type": "event", "requestId": "m1", "operation": "ping"}, "m1"),
        ({"type": "Request", "requestId": "m2", "operation": "ping"}, "m2"),
        ({"type": "", "requestId": "m3"}, "m3"),
        ({"requestId": "m4", "operation": "ping"}, "m4"),
        (None, None),  # null is an envelope with every field empty
    ],
)
def test_unknown_message_type(agent, envelope, request_id):
    response = agent.send_envelope(json.dumps(envelope))
    assert response.get("requestId") == request_id
    assert_error(response, "unknown_message_type", "Unknown message type.")


def test_error_and_success_shapes_on_the_wire(agent, workspace):
    (workspace / "a.txt").write_text("x")
    agent.send("openFile", {"workspaceId": "ws_9", "path": "a.txt"})
    assert agent.last_raw.startswith('{"type":"response","requestId":')
    assert '"error":{"code":"workspace_not_allowed"' in agent.last_raw
    assert '"retryable":false}' in agent.last_raw and "details" not in agent.last_raw
    agent.send("ping")
    assert '"ok":true,"payload":{"ok":true,' in agent.last_raw and "operation" not in agent.last_raw


@pytest.mark.parametrize(
    "payload, expected",
    [
        (ABSENT, INVALID_PAYLOAD),
        (None, NOT_ALLOWED_WS),  # runs with the zero record: no workspace id
        ({}, NOT_ALLOWED_WS),
        ({"workspaceId": 5, "path": "a.txt"}, INVALID_PAYLOAD),
        ({"workspaceId": "ws_1", "path": None}, NOT_FILE),  # null member: the root itself
        ("ws_1/a.txt", INVALID_PAYLOAD),
        ([], INVALID_PAYLOAD),
        ({"WORKSPACEID": "ws_1", "Path": "a.txt", "unknown": {"x": 1}}, "ok"),
    ],
)
def test_open_file_payload_decoding(agent, workspace, payload, expected):
    (workspace / "a.txt").write_text("hello")
    response = agent.send("openFile", payload)
    if expected == "ok":
        assert response["ok"] is True and response["payload"]["text"] == "hello"
    else:
        assert_error(response, *expected)


# --- the stdin stream -----------------------------------------------------------------------


def ping_envelope(request_id):
    return {"type": "request", "requestId": request_id, "operation": "ping"}


def response_ids(lines):
    return [json.loads(line).get("requestId") for line in lines]


def test_values_back_to_back_without_separators(agent):
    envelopes = [ping_envelope(f"p{i}") for i in range(3)] + [{"type": "clientHello", "requestId": "h"}]
    agent.write_raw("".join(json.dumps(e, separators=(",", ":")) for e in envelopes).encode())
    assert agent.wait() == 0
    lines = agent.transport.remaining_lines()
    assert response_ids(lines) == ["p0", "p1", "p2", "h"]


def test_values_split_across_many_writes(agent, workspace):
    big_text = "line with <tags> & ampersands é\n" * 2000  # well over the 4096-byte read buffer
    envelopes = [
        ping_envelope("s1"),
        {"type": "request", "requestId": "s2", "operation": "saveFile",
         "payload": {"workspaceId": "ws_1", "path": "big.txt", "text": big_text}},
        {"type": "request", "requestId": "s3", "operation": "openFile",
         "payload": {"workspaceId": "ws_1", "path": "big.txt"}},
        ping_envelope("s4"),
    ]
    data = " \r\n\t".join(json.dumps(e, ensure_ascii=False) for e in envelopes).encode()
    # Chunks of 1 to 7 bytes, so values (and UTF-8 sequences) are cut everywhere.
    offset, size = 0, 1
    while offset < len(data):
        agent.write_raw(data[offset:offset + size])
        offset += size
        size = size % 7 + 1
        if offset % 997 < 7:
            time.sleep(0.001)
    responses = [agent.read_response() for _ in envelopes]
    assert [r["requestId"] for r in responses] == ["s1", "s2", "s3", "s4"]
    assert all(r["ok"] for r in responses), responses
    assert responses[2]["payload"]["text"] == big_text
    assert (workspace / "big.txt").read_text() == big_text


def test_lone_surrogate_escapes_read_as_replacement_characters(agent, workspace):
    # Valid JSON that strict decoders refuse: a half of a surrogate pair alone. It reads as
    # U+FFFD, and the answers after it still arrive.
    envelopes = [
        ping_envelope("lone \ud800"),
        {"type": "request", "requestId": "save", "operation": "saveFile",
         "payload": {"workspaceId": "ws_1", "path": "s.txt", "text": "a\udc00b\ud83d\n\ud83d\ude00\ud83d"}},
        ping_envelope("after"),
    ]
    data = "\n".join(json.dumps(e) for e in envelopes).encode()
    assert b"\\ud800" in data  # written as escapes, as json.dumps does by default
    # Small writes, so that escapes and pairs are cut between reads.
    offset, size = 0, 1
    while offset < len(data):
        agent.write_raw(data[offset:offset + size])
        offset += size
        size = size % 7 + 1
        time.sleep(0.0005)
    responses = [agent.read_response() for _ in envelopes]
    assert [r["requestId"] for r in responses] == ["lone \ufffd", "save", "after"]
    assert all(r["ok"] for r in responses), responses
    assert (workspace / "s.txt").read_text() == "a\ufffdb\ufffd\n\U0001F600\ufffd"
    assert agent.wait() == 0


@pytest.mark.parametrize(
    "tail",
    [b'{"type":"request","requestId":"cut"', b'{"type":', b"[1, 2", b'"unterminated', b"tru", b"-"],
)
def test_input_ending_mid_value_is_an_error(agent, tail):
    agent.write_raw(json.dumps(ping_envelope("before")).encode() + b"\n" + tail)
    assert agent.wait() == 1
    assert response_ids(agent.transport.remaining_lines()) == ["before"]
    lines = agent.stderr_text().splitlines()
    assert lines and LOG_LINE_RE.match(lines[-1]), agent.stderr_text()


def test_malformed_value_ends_the_session(agent):
    agent.write_raw(json.dumps(ping_envelope("first")).encode() + b'\n{"a" 1}\n'
                    + json.dumps(ping_envelope("never")).encode() + b"\n")
    assert agent.wait() == 1
    assert response_ids(agent.transport.remaining_lines()) == ["first"]
    assert LOG_LINE_RE.match(agent.stderr_text().splitlines()[-1])


@pytest.mark.parametrize(
    "data, ids",
    [
        (b"", []),
        (b" \n\r\n\t ", []),
        (json.dumps(ping_envelope("last")).encode(), ["last"]),  # no line feed after it
        (json.dumps(ping_envelope("last")).encode() + b"\n\n", ["last"]),
        (b"12", [None]),  # a bare number completes when the input ends: not an envelope
    ],
)
def test_input_ending_after_complete_values(agent, data, ids):
    agent.write_raw(data)
    assert agent.wait() == 0
    lines = agent.transport.remaining_lines()
    assert response_ids(lines) == ids
    assert agent.stderr_text() == ""


def test_stdout_carries_only_protocol_lines(start_agent, workspace):
    agent = start_agent(workspace, args=["--setup-link-only", "--print-qr"],
                        env={"VANTREL_HOST_TOKEN": "secret-token", "VANTREL_RELAY_TOKEN": "relay-secret"})
    agent.write_raw(json.dumps(ping_envelope("only")).encode() + b"\n")
    assert agent.wait() == 0
    lines = agent.transport.remaining_lines()
    assert response_ids(lines) == ["only"]
    assert "secret" not in agent.stderr_text()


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


# --- workspaces -----------------------------------------------------------------------------


def test_list_workspaces_without_roots(start_agent):
    agent = start_agent()
    assert agent.call("listWorkspaces") == {"workspaces": []}
    assert '"payload":{"workspaces":[]}' in agent.last_raw


def ws_id_for(path):
    return "ws_" + hashlib.sha256(str(path).encode()).hexdigest()[:12]


@pytest.fixture
def project_home(home_dir, tmp_path):
    """A home folder with allowed and disallowed places, and an outside folder."""
    for sub in ["Developer/app", "Documents/doc", "Library/x", ".config/x", "Developer/.hidden/x"]:
        (home_dir / sub).mkdir(parents=True)
    (home_dir / "file.txt").write_text("x")
    outside = tmp_path / "outside"
    (outside / "proj").mkdir(parents=True)
    (outside / ".hidden").mkdir()
    (home_dir / "linkout").symlink_to(outside)
    (home_dir / "Developer" / "linkin").symlink_to(home_dir / "Documents" / "doc")
    return home_dir


@pytest.mark.parametrize(
    "given, expected",
    [
        ("~/Developer/app", "{home}/Developer/app"),
        ("  {home}/Developer/app  ", "{home}/Developer/app"),
        ("{home}//Developer/./x/../app/", "{home}/Developer/app"),
        ("~", "{home}"),
        ("{home}/Developer/linkin", "{home}/Documents/doc"),
        ("{home}/Library/x", NOT_ALLOWED_PATH),
        ("{home}/.config/x", NOT_ALLOWED_PATH),
        ("{home}/Developer/.hidden/x", NOT_ALLOWED_PATH),
        ("{home}/..", NOT_ALLOWED_PATH),
        ("{outside}/proj", NOT_ALLOWED_PATH),
        ("{home}/linkout/proj", NOT_ALLOWED_PATH),  # a link inside leading outside
        ("{home}/Developer/missing", ("missing_directory", "That folder does not exist on this Mac.")),
        ("{home}/file.txt", ("not_directory", "That path is not a folder.")),
        ("", ("missing_path", "A folder path is required.")),
        ("   ", ("missing_path", "A folder path is required.")),
        ("Developer/app", ("invalid_path", "Use an absolute folder path.")),
    ],
)
def test_open_workspace_default_locations(start_agent, project_home, tmp_path, given, expected):
    agent = start_agent(home=project_home)
    fill = {"home": project_home, "outside": tmp_path / "outside"}
    response = agent.send("openWorkspace", {"path": given.format(**fill)})
    if isinstance(expected, tuple):
        assert_error(response, *expected)
        assert agent.call("listWorkspaces") == {"workspaces": []}
        return
    path = os.path.realpath(expected.format(**fill))
    workspace = {"id": ws_id_for(path), "name": os.path.basename(path), "path": path}
    assert response["payload"] == {"workspace": workspace}
    assert agent.call("listWorkspaces") == {"workspaces": [workspace]}


@pytest.mark.parametrize(
    "allowed_roots, given, allowed",
    [
        ("{outside}", "{outside}/proj", True),
        ("{outside}", "{home}/Developer/app", False),  # the variable replaces the defaults
        (" {home}/Documents : {outside} ", "{outside}/proj", True),
        ("{outside};{home}/Documents", "{home}/Documents/doc", True),
        ("~/Documents", "{home}/Documents/doc", True),
        ("~/Documents", "{home}/Developer/app", False),
        ("{outside}", "{outside}/.hidden", False),
        ("{home}/linkout", "{outside}/proj", True),  # both the link and its target count
        ("  ", "{home}/Developer/app", True),  # blank: the defaults apply
    ],
)
def test_open_workspace_with_allowed_roots(start_agent, project_home, tmp_path, allowed_roots,
                                          given, allowed):
    fill = {"home": project_home, "outside": tmp_path / "outside"}
    agent = start_agent(home=project_home, env={"VANTREL_ALLOWED_ROOTS": allowed_roots.format(**fill)})
    response = agent.send("openWorkspace", {"path": given.format(**fill)})
    if allowed:
        assert response["ok"] is True, response
        assert response["payload"]["workspace"]["path"] == os.path.realpath(given.format(**fill))
    else:
        assert_error(response, *NOT_ALLOWED_PATH)


def test_open_workspace_twice_and_next_to_startup_roots(start_agent, project_home):
    app = project_home / "Developer" / "app"
    (app / "main.go").write_text("package main\n")
    link = project_home / "Developer" / "applink"
    link.symlink_to(app)
    agent = start_agent(link, home=project_home)
    first = agent.call("openWorkspace", {"path": str(app)})["workspace"]
    again = agent.call("openWorkspace", {"path": "~/Developer/app"})["workspace"]
    assert first == again == {"id": ws_id_for(app), "name": "app", "path": str(app)}
    # The start-up root keeps the link's name, so the resolved folder becomes a second root.
    assert agent.call("listWorkspaces")["workspaces"] == [
        {"id": "ws_1", "name": "applink", "path": str(link)}, first]
    names = [e["name"] for e in agent.call("readTree", {"workspaceId": first["id"], "path": ""})["entries"]]
    assert names == ["main.go"]


# --- listings -------------------------------------------------------------------------------


def make_tree(root, outside):
    """A folder with ignored names, ignore-file patterns, mixed-case names and links."""
    files = {
        "README": b"read me\n",
        "Makefile": b"all:\n",
        ".env": b"A=1\n",
        "b.py": b"print(1)\n",
        "A.md": b"# A\n",
        "c.TXT": b"",
        "a<b>&c.txt": b"escaped",
        "app.log": b"log",
        "keep.log": b"kept?",
        "anchored.tmp": b"x",
        "early-nul.dat": b"ab\x00cd",
        "late-nul.txt": b"a" * 9000 + b"\x00",
        "big.txt": b"a" * 1_000_001,
        "src/main.c": b"int main;\n",
        "src/app.log": b"log",
        "src/util/helper.ts": b"export {}\n",
        "logs/today.txt": b"x",
        "Zeta/inner.txt": b"x",
        "alpha/inner.txt": b"x",
        ".gitignore": b"# comment\n  logs/  \n*.log\n!keep.log\n/anchored.tmp\n\n",
    }
    for rel, data in files.items():
        write_bytes(root / rel, data)
    for ignored in ["build", "node_modules", "DerivedData", ".build", "dist", "target", ".next", ".git",
                    "src/build", "src/node_modules"]:
        write_bytes(root / ignored / "x.txt", b"x")
    (root / "dist.txt").write_text("a file whose name only starts like an ignored one")
    (outside / "secret").mkdir(parents=True)
    (outside / "secret.txt").write_text("secret")
    (root / "out-file").symlink_to(outside / "secret.txt")
    (root / "out-dir").symlink_to(outside / "secret")
    (root / "dangling").symlink_to(root / "nowhere")
    (root / "in-file").symlink_to(root / "b.py")
    (root / "in-dir").symlink_to(root / "src")


@pytest.fixture
def tree_agent(start_agent, workspace, tmp_path):
    make_tree(workspace, tmp_path / "outside")
    return start_agent(workspace)


def test_read_tree_root(tree_agent, workspace):
    entries = tree_agent.call("readTree", {"workspaceId": "ws_1", "path": ""})["entries"]
    names = [e["name"] for e in entries]
    assert names == [
        "alpha", "in-dir", "src", "Zeta",  # folders first, letter case ignored
        ".env", ".gitignore", "A.md", "a<b>&c.txt", "b.py", "big.txt", "c.TXT", "dist.txt",
        "early-nul.dat", "in-file", "late-nul.txt", "Makefile", "README",
    ]
    by_name = {e["name"]: e for e in entries}
    assert by_name["src"] == {"name": "src", "path": "src", "kind": "directory",
                              "readOnly": False, "binary": False}
    assert by_name["b.py"] == {"name": "b.py", "path": "b.py", "kind": "file", "language": "python",
                               "size": 9, "readOnly": False, "binary": False,
                               "version": stat_version(workspace / "b.py")}
    assert list(by_name["b.py"]) == ["name", "path", "kind", "language", "size", "readOnly", "binary",
                                     "version"]
    assert "size" not in by_name["c.TXT"]  # empty file: size left out
    assert [by_name[n]["language"] for n in [".env", "Makefile", "README", "A.md", "c.TXT"]] == [
        "shell", "shell", "text", "markdown", "text"]
    assert by_name["early-nul.dat"]["binary"] is True
    assert by_name["early-nul.dat"]["readOnly"] is True
    assert by_name["early-nul.dat"]["reason"] == "Binary files are preview-only."
    assert by_name["late-nul.txt"]["binary"] is False and by_name["late-nul.txt"]["readOnly"] is False
    assert by_name["big.txt"]["readOnly"] is True
    assert by_name["big.txt"]["reason"] == "Read-only: file is larger than 1 MB."
    # A link inside the root is described by what it points to.
    assert by_name["in-file"]["kind"] == "file" and by_name["in-file"]["size"] == 9
    assert by_name["in-dir"]["kind"] == "directory"
    assert "\\u003cb\\u003e\\u0026c.txt" in tree_agent.last_raw


@pytest.mark.parametrize(
    "path, expected",
    [
        ("src", ["src/util", "src/main.c"]),
        ("./src/", ["src/util", "src/main.c"]),
        ("/src", ["src/util", "src/main.c"]),
        ("src/util", ["src/util/helper.ts"]),
        ("alpha/../src/util", ["src/util/helper.ts"]),
        ("in-dir", ["in-dir/util", "in-dir/main.c"]),
        ("logs", []),  # a listing asked for directly still hides what the patterns match
    ],
)
def test_read_tree_subfolders(tree_agent, path, expected):
    response = tree_agent.send("readTree", {"workspaceId": "ws_1", "path": path})
    assert response["ok"] is True, response
    assert [e["path"] for e in response["payload"]["entries"]] == expected
    if not expected:
        assert '"payload":{"entries":[]}' in tree_agent.last_raw


def test_read_tree_empty_folder(agent, workspace):
    (workspace / "empty").mkdir()
    assert agent.call("readTree", {"workspaceId": "ws_1", "path": "empty"}) == {"entries": []}


def test_ignore_file_is_read_when_the_root_is_created(agent, workspace):
    agent.call("ping")  # the agent is up and its root made
    (workspace / ".gitignore").write_text("late.txt\n")
    (workspace / "late.txt").write_text("x")
    names = [e["name"] for e in agent.call("readTree", {"workspaceId": "ws_1", "path": ""})["entries"]]
    assert "late.txt" in names


# --- opening and saving ---------------------------------------------------------------------


def open_file(agent, path, ws="ws_1"):
    return agent.call("openFile", {"workspaceId": ws, "path": path})


def save_file(agent, path, text, base_version="", ws="ws_1"):
    return agent.send("saveFile", {"workspaceId": ws, "path": path, "text": text,
                                   "baseVersion": base_version})


def test_open_save_round_trip(agent, workspace):
    path = write_bytes(workspace / "src" / "a.txt", b"one\ntwo\n")
    opened = open_file(agent, "src/../src/a.txt")
    assert list(opened) == ["entry", "text", "encoding", "version"]
    assert opened["text"] == "one\ntwo\n" and opened["encoding"] == "utf-8"
    assert opened["version"] == content_version(b"one\ntwo\n")
    assert opened["entry"] == {"name": "a.txt", "path": "src/../src/a.txt", "kind": "file",
                               "language": "text", "size": 8, "lineCount": 3, "readOnly": False,
                               "binary": False, "version": opened["version"]}
    new_text = "one\r\nzwei <&>\n"
    saved = save_file(agent, "src/a.txt", new_text, opened["version"])["payload"]
    data = new_text.encode()
    assert saved == {"version": content_version(data), "size": len(data), "lineCount": 3}
    assert path.read_bytes() == data
    assert open_file(agent, "src/a.txt")["version"] == saved["version"]
    # Saving again with the version the save returned needs no reopening.
    assert save_file(agent, "src/a.txt", "", saved["version"])["payload"] == {
        "version": content_version(b""), "size": 0, "lineCount": 0}
    assert sorted(os.listdir(workspace / "src")) == ["a.txt"]  # no temporary file left behind


def test_stale_save_then_save_with_host_version(agent, workspace):
    path = write_bytes(workspace / "a.txt", b"original\n")
    opened = open_file(agent, "a.txt")
    path.write_bytes(b"changed on the host\n")
    host_version = content_version(b"changed on the host\n")
    response = save_file(agent, "a.txt", "mine\n", opened["version"])
    assert_error(response, "stale_file", "File changed on the host since it was opened.",
                 details={"hostVersion": host_version})
    assert path.read_bytes() == b"changed on the host\n"
    assert save_file(agent, "a.txt", "mine\n", host_version)["ok"] is True
    assert path.read_bytes() == b"mine\n"


@pytest.mark.parametrize(
    "exists, base_version, ok",
    [
        (True, "", True),  # no base version: no check
        (True, "stat:4:1:644", False),  # a listing version never matches
        (True, "sha256:" + "0" * 64, False),
        (False, "sha256:" + "0" * 64, True),  # a new file is created without a check
    ],
)
def test_save_base_version_rules(agent, workspace, exists, base_version, ok):
    path = workspace / "f.txt"
    if exists:
        path.write_bytes(b"old\n")
    response = save_file(agent, "f.txt", "new\n", base_version)
    if ok:
        assert response["ok"] is True and path.read_bytes() == b"new\n"
    else:
        assert_error(response, "stale_file", "File changed on the host since it was opened.",
                     details={"hostVersion": content_version(b"old\n")})
        assert path.read_bytes() == b"old\n"


def test_byte_order_mark_file(agent, workspace):
    path = write_bytes(workspace / "bom.txt", b"\xef\xbb\xbfhello\n")
    opened = open_file(agent, "bom.txt")
    assert (opened["text"], opened["encoding"]) == ("hello\n", "utf-8-bom")
    assert opened["version"] == content_version(b"\xef\xbb\xbfhello\n")
    assert opened["entry"]["readOnly"] is False and opened["entry"]["lineCount"] == 2
    assert save_file(agent, "bom.txt", "bye\n", opened["version"])["ok"] is True
    assert path.read_bytes() == b"bye\n"  # the mark is not written back


def test_latin1_file_opens_read_only(agent, workspace):
    data = "café crème\n".encode("latin-1")
    write_bytes(workspace / "latin.txt", data)
    opened = open_file(agent, "latin.txt")
    assert (opened["text"], opened["encoding"], opened["version"]) == ("", "unknown", content_version(data))
    entry = opened["entry"]
    assert entry["readOnly"] is True and entry["binary"] is False
    assert entry["reason"] == "Unsupported or lossy text encoding."
    assert entry["version"] == content_version(data) and "lineCount" not in entry


@pytest.mark.parametrize(
    "data, read_only, reason",
    [
        (b"a" * 1_000_000, False, None),
        (b"a" * 1_000_001, True, "Read-only: file is larger than 1 MB."),
        (b"x\n" * 19_999 + b"x", False, None),  # 20,000 lines
        (b"x\n" * 20_000, True, "Read-only: file is longer than 20k lines."),  # 20,001 lines
        (b"x\n" * 500_001, True, "Read-only: file is larger than 1 MB."),  # size reason wins
        (b"a" * 5_000_000, True, "Read-only: file is larger than 1 MB."),
    ],
    ids=["1MB", "1MB+1", "20k-lines", "20k+1-lines", "both", "5MB"],
)
def test_open_size_and_line_limits(agent, workspace, data, read_only, reason):
    write_bytes(workspace / "f.txt", data)
    opened = open_file(agent, "f.txt")
    entry = opened["entry"]
    assert (entry["readOnly"], entry.get("reason")) == (read_only, reason)
    assert entry["size"] == len(data) and entry["lineCount"] == data.count(b"\n") + 1
    assert len(opened["text"]) == len(data)


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"a" * 5_000_001, ("large_file", "File is too large to open.")),
        (b"ab\x00cd", ("binary_file", "Binary files are preview-only.")),
        (b"a" * 7_999 + b"\x00", ("binary_file", "Binary files are preview-only.")),
    ],
    ids=["5MB+1", "nul-early", "nul-at-8000"],
)
def test_open_refusals(agent, workspace, data, expected):
    write_bytes(workspace / "f.dat", data)
    assert_error(agent.send("openFile", {"workspaceId": "ws_1", "path": "f.dat"}), *expected)


def test_nul_after_the_sniff_window_opens(agent, workspace):
    write_bytes(workspace / "late.txt", b"a" * 9_000 + b"\x00")
    opened = open_file(agent, "late.txt")
    assert opened["entry"]["binary"] is False and opened["text"].endswith("\x00")


@pytest.mark.parametrize(
    "text, ok",
    [
        ("a" * 1_000_000, True),
        ("a" * 1_000_001, False),
        ("é" * 500_000, True),  # 1,000,000 bytes
        ("é" * 500_000 + "a", False),  # the limit counts bytes, not characters
        ("x\n" * 19_999 + "x", True),
        ("x\n" * 20_000, False),  # 20,001 lines
    ],
    ids=["1MB", "1MB+1", "2-byte-chars-1MB", "2-byte-chars-1MB+1", "20k-lines", "20k+1-lines"],
)
def test_save_limits(agent, workspace, text, ok):
    path = write_bytes(workspace / "f.txt", b"before\n")
    response = save_file(agent, "f.txt", text)
    if ok:
        assert response["ok"] is True and path.read_bytes() == text.encode()
        assert response["payload"]["size"] == len(text.encode())
    else:
        assert_error(response, *LARGE_EDIT)
        assert path.read_bytes() == b"before\n"
    assert os.listdir(workspace) == ["f.txt"]


@pytest.mark.parametrize("mode", [0o755, 0o640, 0o600, 0o444])
def test_save_keeps_permission_bits(agent, workspace, mode):
    script = write_bytes(workspace / "run.sh", b"#!/bin/sh\necho old\n")
    script.chmod(mode)
    assert save_file(agent, "run.sh", "#!/bin/sh\necho new\n")["ok"] is True
    assert stat.S_IMODE(os.stat(script).st_mode) == mode
    assert script.read_bytes() == b"#!/bin/sh\necho new\n"
    listed = agent.call("readTree", {"workspaceId": "ws_1", "path": ""})["entries"][0]
    assert listed["version"].endswith(f":{mode:o}")


def test_saved_script_still_runs(agent, workspace):
    script = write_bytes(workspace / "run.sh", b"#!/bin/sh\necho old\n")
    script.chmod(0o755)
    assert save_file(agent, "run.sh", "#!/bin/sh\necho new\n")["ok"] is True
    assert subprocess.run([str(script)], capture_output=True, check=True).stdout == b"new\n"


def test_save_through_link_inside_root(agent, workspace):
    real = write_bytes(workspace / "sub" / "real.txt", b"real\n")
    link = workspace / "link.txt"
    link.symlink_to("sub/real.txt")
    opened = open_file(agent, "link.txt")
    assert opened["text"] == "real\n" and opened["entry"]["name"] == "link.txt"
    assert save_file(agent, "link.txt", "through the link\n", opened["version"])["ok"] is True
    assert link.is_symlink() and os.readlink(link) == "sub/real.txt"
    assert real.read_bytes() == b"through the link\n"
    assert sorted(os.listdir(workspace)) == ["link.txt", "sub"]
    assert os.listdir(workspace / "sub") == ["real.txt"]


def test_save_creates_new_file_in_existing_folder(agent, workspace):
    (workspace / "sub").mkdir()
    response = save_file(agent, "sub/new.txt", "fresh")
    assert response["payload"] == {"version": content_version(b"fresh"), "size": 5, "lineCount": 1}
    assert (workspace / "sub" / "new.txt").read_bytes() == b"fresh"


@pytest.fixture
def trick_agent(start_agent, workspace, tmp_path):
    """A workspace next to an outside folder that a path trick could reach."""
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.txt").write_text("secret")
    (tmp_path / "secret.txt").write_text("sibling secret")
    (workspace / "a.txt").write_text("inside")
    (workspace / "sub").mkdir()
    (workspace / "out.txt").symlink_to(outside / "secret.txt")
    (workspace / "outdir").symlink_to(outside)
    (workspace / "sub" / "up").symlink_to("../..")
    return start_agent(workspace)


def snapshot(folder):
    """Every regular file below the folder with its bytes (links not followed)."""
    out = []
    for dirpath, _, filenames in os.walk(folder):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                with open(path, "rb") as f:
                    out.append((path, f.read()))
    return sorted(out)


@pytest.mark.parametrize("operation", ["readTree", "openFile", "saveFile"])
@pytest.mark.parametrize(
    "path, expected",
    [
        ("../secret.txt", TRAVERSAL),
        ("a/../../secret.txt", TRAVERSAL),
        ("..", TRAVERSAL),
        ("..cache/x", TRAVERSAL),
        ("out.txt", TRAVERSAL),
        ("outdir", TRAVERSAL),
        ("outdir/secret.txt", TRAVERSAL),
        ("outdir/new.txt", TRAVERSAL),
        ("sub/up/secret.txt", TRAVERSAL),
        ("missing/x.txt", NOT_FOUND),
    ],
)
def test_path_tricks(trick_agent, tmp_path, operation, path, expected):
    before = snapshot(tmp_path)
    payload = {"workspaceId": "ws_1", "path": path}
    if operation == "saveFile":
        payload.update(text="overwritten", baseVersion="")
    assert_error(trick_agent.send(operation, payload), *expected)
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize(
    "operation, path, expected",
    [
        ("readTree", "a.txt", ("not_directory", "Path is not a directory.")),
        ("readTree", "nothing", NOT_FOUND),
        ("openFile", "sub", ("not_file", "Path is not a file.")),
        ("openFile", "nothing.txt", NOT_FOUND),
        ("openFile", "", ("not_file", "Path is not a file.")),
        ("saveFile", "sub", ("not_file", "Path is not a file.")),
    ],
)
def test_wrong_kind_and_missing(trick_agent, operation, path, expected):
    payload = {"workspaceId": "ws_1", "path": path}
    if operation == "saveFile":
        payload.update(text="x", baseVersion="")
    assert_error(trick_agent.send(operation, payload), *expected)


@pytest.mark.parametrize("operation", ["readTree", "openFile", "saveFile"])
@pytest.mark.parametrize("workspace_id", ["ws_2", "WS_1", "ws_1 ", "", "ws_0123456789ab"])
def test_unknown_workspace_id(trick_agent, operation, workspace_id):
    payload = {"workspaceId": workspace_id, "path": "a.txt", "text": "x"}
    assert_error(trick_agent.send(operation, payload), *NOT_ALLOWED_WS)


def test_absolute_path_stays_under_the_root(trick_agent, workspace):
    write_bytes(workspace / "etc" / "hostname", b"the workspace's own\n")
    assert open_file(trick_agent, "/etc/hostname")["text"] == "the workspace's own\n"
    assert trick_agent.call("saveFile", {"workspaceId": "ws_1", "path": "/made.txt", "text": "m"})
    assert (workspace / "made.txt").read_text() == "m"
    names = [e["path"] for e in trick_agent.call("readTree", {"workspaceId": "ws_1", "path": "/"})["entries"]]
    assert "a.txt" in names and "etc" in names

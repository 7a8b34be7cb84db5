"""End-to-end tests over --stdio: version negotiation, ping and host information, and the envelopes the
agent cannot serve (unknown operations and message types, invalid JSON, payload decoding)."""

import json
import time

import pytest

from agent_client import ABSENT
from spine_support import (
    INVALID_HELLO, INVALID_PAYLOAD, NOT_ALLOWED_WS, NOT_FILE, UNSUPPORTED, assert_error,
    default_host_id,
)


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


def test_host_info_lists_language_servers_found_on_path(start_agent, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for program in ("gopls", "pyright-langserver"):
        fake = bin_dir / program
        fake.write_text("#!/bin/sh\nexit 0\n")
        fake.chmod(0o755)
    agent = start_agent(env={"PATH": f"{bin_dir}:/usr/bin:/bin"})
    servers = agent.call("hostInfo")["languageServers"]
    assert [(s["language"], s["command"]) for s in servers] == [
        ("swift", "sourcekit-lsp"), ("typescript", "typescript-language-server"),
        ("javascript", "typescript-language-server"), ("go", "gopls"), ("rust", "rust-analyzer"),
        ("python", "pyright-langserver"), ("json", "vscode-json-language-server"),
        ("html", "vscode-html-language-server"), ("css", "vscode-css-language-server"),
        ("yaml", "yaml-language-server"), ("shell", "bash-language-server")]
    assert [s["language"] for s in servers if s["installed"]] == ["go", "python"]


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

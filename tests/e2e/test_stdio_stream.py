"""End-to-end tests of the standard input stream: values back to back or split across writes, input
that ends mid-value or after complete values, and nothing but protocol lines on standard output."""

import json
import time

import pytest

from agent_client import LOG_LINE_RE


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

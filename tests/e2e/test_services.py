"""Attachment uploads, the client diagnostics log and the permission preflight as a client uses
them, over standard input and output and over a WebSocket: the edge cases as tables, a 10 MiB
upload in 512 KiB chunks, and bad input that must get a clear error or a cleaned result."""

import asyncio
import base64
import hashlib
import json
import os
import stat
import threading

import pytest
import websockets

from agent_client import AgentClient, AgentTimeout
from ws_support import NetworkAgent

MIB = 1024 * 1024
CHUNK = 512 * 1024
TRUNCATED = "...[truncated]"


class WsTransport:
    """A WebSocket connection behind the same three calls as the stdio transport, driven by an
    event loop on a thread of its own."""

    def __init__(self, agent):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

        async def connect():
            return await agent.connect()

        self.conn = self._run(connect(), 20)

    def _run(self, coro, timeout):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def write_message(self, text):
        self._run(self.conn.send(text), 30)

    def read_message(self, timeout=20):
        try:
            return self._run(asyncio.wait_for(self.conn.recv(), timeout), timeout + 5)
        except asyncio.TimeoutError:
            raise AgentTimeout(f"no answer within {timeout}s") from None

    def close(self):
        try:
            self._run(self.conn.close(), 10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(timeout=5)


@pytest.fixture(params=["stdio", "ws"])
def client(request, start_agent, workspace, home_dir, tmp_path):
    """A client on a fresh agent whose home folder is `home_dir`; `client.home` names it."""
    if request.param == "stdio":
        c = start_agent(workspace, cwd=str(tmp_path))
    else:
        agent = NetworkAgent(workspace, env={"HOME": str(home_dir)})
        request.addfinalizer(agent.close)
        c = AgentClient(WsTransport(agent))
        request.addfinalizer(c.close)
    c.home = home_dir
    c.kind = request.param
    return c


def digest(data):
    return hashlib.sha256(data).hexdigest()


def start(client, data=b"x", thread="thread-1", filename="photo.png", content_type="image/png", **over):
    payload = {"threadId": thread, "filename": filename, "contentType": content_type,
               "byteCount": len(data), "sha256": digest(data)}
    payload.update(over)
    return client.call("attachment/upload/start", payload)["uploadId"]


def chunk(client, upload_id, offset, data):
    return client.send("attachment/upload/chunk",
                       {"uploadId": upload_id, "offset": offset, "data": base64.b64encode(data).decode()})


def upload(client, data, **kw):
    upload_id = start(client, data, **kw)
    for offset in range(0, len(data), CHUNK):
        answer = chunk(client, upload_id, offset, data[offset:offset + CHUNK])
        assert answer["ok"], answer
        assert answer["payload"]["received"] == min(len(data), offset + CHUNK)
    return client.call("attachment/upload/finish", {"uploadId": upload_id})


def internal(message):
    return {"code": "internal_error", "message": message, "retryable": False}


# --- attachment uploads ---------------------------------------------------------------------------

def test_capabilities_announce_client_logs(client):
    assert client.hello({"supportedProtocolVersions": [1]})["payload"]["capabilities"]["clientLogs"] is True


def test_ten_mib_upload_in_512_kib_chunks_is_byte_exact(client):
    data = os.urandom(10 * MIB)
    done = upload(client, data, thread="big thread", filename="../../holiday photo.JPG", content_type="Image/JPEG")
    uploads = client.home / ".wendloft" / "uploads"
    assert done["path"] == str(uploads / "big_thread" / done["uploadId"] / "holiday_photo.JPG")
    assert done == {"uploadId": done["uploadId"], "path": done["path"], "filename": "holiday_photo.JPG",
                    "contentType": "Image/JPEG", "byteCount": 10 * MIB, "sha256": digest(data), "isImage": True}
    with open(done["path"], "rb") as f:
        assert f.read() == data
    for path in (client.home / ".wendloft", uploads, uploads / "big_thread", uploads / "big_thread" / done["uploadId"]):
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o700, path
    assert stat.S_IMODE(os.stat(done["path"]).st_mode) == 0o600
    assert os.listdir(os.path.dirname(done["path"])) == ["holiday_photo.JPG"]


START_CASES = [
    # (what the start payload changes, the refusal or None when accepted)
    ({"byteCount": 10 * MIB}, None),
    ({"byteCount": 10 * MIB + 1}, "attachment exceeds 10485760 byte limit"),
    ({"byteCount": 0}, "attachment is empty"),
    ({"byteCount": -1}, "attachment is empty"),
    ({"byteCount": -(2 ** 63)}, "attachment is empty"),
    ({"byteCount": 2 ** 63 - 1}, "attachment exceeds 10485760 byte limit"),
    ({"sha256": "AB" * 32}, None),
    ({"sha256": "a" * 63}, "sha256 is required"),
    ({"sha256": ""}, "sha256 is required"),
    ({"threadId": "  "}, "threadId is required"),
]


def test_start_limits(client):
    for i, (changes, refusal) in enumerate(START_CASES):
        payload = {"threadId": f"t{i}", "filename": "a.png", "contentType": "image/png", "byteCount": 10,
                   "sha256": "0" * 64, **changes}
        answer = client.send("attachment/upload/start", payload)
        if refusal is None:
            assert answer["ok"] and answer["payload"]["chunkSize"] == CHUNK, (changes, answer)
        else:
            assert answer["error"] == internal(refusal), changes
    for bad in ({"byteCount": 2 ** 64}, {"byteCount": "10"}, {"byteCount": 1.5}, {"threadId": 5}):
        assert client.error("attachment/upload/start", {"threadId": "t", "sha256": "0" * 64, **bad})["code"] == \
            "invalid_payload", bad


def test_thread_total_counts_uploads_in_progress(client):
    big = dict(byteCount=10 * MIB, sha256="0" * 64)
    ids = [start(client, thread="t", **big) for _ in range(3)]
    refused = internal("thread attachment total exceeds 31457280 byte limit")
    assert client.error("attachment/upload/start", {"threadId": "t", "byteCount": 1, "sha256": "0" * 64}) == refused
    start(client, thread="other", **big)
    assert client.call("attachment/upload/cancel", {"uploadId": ids[0]}) == {"cancelled": True}
    start(client, thread="t", byteCount=1, sha256="0" * 64)


NAME_CASES = [
    ("../../etc/passwd", "passwd"),
    ("my photo (1).JPG", "my_photo_1_.JPG"),
    ("...", "attachment"),
    ("a/b\\c", "b_c"),
    ("nul\u0000byte.png", "nul_byte.png"),
    ("\u00e9t\u00e9.heic", "t_.heic"),
    ("x" * 126 + ".png", "x" * 116 + ".png"),
    ("y" * 105 + "." + "e" * 24, "y" * 105),
]


def test_file_names_are_cleaned(client):
    uploads = client.home / ".wendloft" / "uploads"
    for given, stored in NAME_CASES:
        done = upload(client, b"data", filename=given, thread="../../..")
        assert done["path"] == str(uploads / "thread" / done["uploadId"] / stored), given
        assert done["filename"] == ("" if stored == "attachment" else stored)
        assert open(done["path"], "rb").read() == b"data"


def test_chunk_refusals_leave_the_upload_as_it_was(client):
    data = bytes(range(256)) * 4
    upload_id = start(client, data)
    assert chunk(client, upload_id, 0, data[:100])["payload"] == {"received": 100}

    def send(payload):
        return client.send("attachment/upload/chunk", {"uploadId": upload_id, **payload})

    b64 = base64.b64encode
    cases = [
        ({"offset": 0, "data": b64(b"x").decode()}, "unexpected upload offset 0, expected 100"),
        ({"offset": 5000, "data": b64(b"x").decode()}, "unexpected upload offset 5000, expected 100"),
        ({"offset": -1, "data": b64(b"x").decode()}, "unexpected upload offset -1, expected 100"),
        ({"offset": 100, "data": "not base64!"}, "invalid upload chunk"),
        ({"offset": 100, "data": "QUJD$$$$"}, "invalid upload chunk"),
        ({"offset": 100, "data": b64(b"z" * (CHUNK + 1)).decode()}, "upload chunk is too large"),
        ({"offset": 100, "data": b64(b"z" * 1000).decode()}, "upload exceeds declared byte count"),
        ({"uploadId": "nope", "offset": 100, "data": ""}, "upload not found"),
    ]
    for payload, refusal in cases:
        assert send(payload)["error"] == internal(refusal), payload
    for payload in ({"offset": "100"}, {"offset": 2 ** 64}, {"data": 5}, {"offset": 1.5}):
        assert send(payload)["error"]["code"] == "invalid_payload", payload
    assert send({"offset": 100, "data": ""})["payload"] == {"received": 100}
    assert chunk(client, upload_id, 100, data[100:])["payload"] == {"received": len(data)}
    done = client.call("attachment/upload/finish", {"uploadId": upload_id})
    assert open(done["path"], "rb").read() == data


def test_finish_and_cancel(client):
    uploads = client.home / ".wendloft" / "uploads" / "t"
    incomplete = start(client, b"0123456789", thread="t")
    chunk(client, incomplete, 0, b"0123")
    assert client.error("attachment/upload/finish", {"uploadId": incomplete}) == \
        internal("upload incomplete: received 4 of 10 bytes")
    assert client.error("attachment/upload/finish", {"uploadId": incomplete}) == internal("upload not found")

    wrong = start(client, b"abc", thread="t")
    chunk(client, wrong, 0, b"abd")
    assert client.error("attachment/upload/finish", {"uploadId": wrong}) == internal("upload checksum mismatch")
    assert not (uploads / wrong).exists()

    cancelled = start(client, b"abc", thread="t")
    assert client.call("attachment/upload/cancel", {"uploadId": " " + cancelled + " "}) == {"cancelled": True}
    assert not (uploads / cancelled).exists()
    assert client.call("attachment/upload/cancel", {"uploadId": "never-started"}) == {"cancelled": True}
    assert client.error("attachment/upload/chunk", {"uploadId": cancelled, "offset": 0, "data": "YQ=="}) == \
        internal("upload not found")

    text = upload(client, b"plain", content_type="text/plain")
    assert text["isImage"] is False


def test_missing_payloads_are_invalid(client):
    for op in ("attachment/upload/start", "attachment/upload/chunk", "attachment/upload/finish",
               "attachment/upload/cancel", "clientDiagnostics", "permission/preflight"):
        assert client.error(op)["code"] == "invalid_payload", op
        assert client.error(op, [1, 2])["code"] == "invalid_payload", op


def test_operation_names_are_exact(client):
    assert client.error("attachment/upload/Start", {})["code"] == "unknown_operation"
    assert client.error("permission/preflight ", {})["code"] == "unknown_operation"


# --- client diagnostics ---------------------------------------------------------------------------

def diagnostics_lines(client):
    path = client.home / ".wendloft" / "ipad-diagnostics.jsonl"
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def event(i=0, **fields):
    return {"id": f"e{i}", "timestamp": "2024-05-01T09:30:00Z", "level": "info", "category": "net",
            "name": "sample", **fields}


def test_diagnostics_edge_cases(client):
    path = str(client.home / ".wendloft" / "ipad-diagnostics.jsonl")
    assert client.call("clientDiagnostics", {"batchId": "empty", "events": []}) == {"accepted": 0, "path": path}
    assert not os.path.exists(path)

    many = [event(i) for i in range(250)]
    assert client.call("clientDiagnostics", {"batchId": "b1", "events": many}) == {"accepted": 200, "path": path}
    lines = diagnostics_lines(client)
    assert len(lines) == 200
    assert len({line["receivedAt"] for line in lines}) == 1
    assert [line["event"]["id"] for line in lines] == [f"e{i}" for i in range(200)]
    assert list(lines[0]) == ["receivedAt", "hostId", "batchId", "event"]
    host_id = client.call("hostInfo")["hostId"]
    assert lines[0]["hostId"] == host_id and lines[0]["batchId"] == "b1"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700

    cases = [
        # (event fields, what the stored event holds)
        ({"message": "Authorization: Bearer abc.def-123"}, {"message": "Authorization: Bearer [redacted]"}),
        ({"context": {"url": "wss://relay/ws?token=s3cret&room=7"}},
         {"context": {"url": "wss://relay/ws?token=[redacted]&room=7"}}),
        ({"message": 'sent {"relayToken": "abc123", "n": 1}'}, {"message": 'sent {"relayToken: [redacted], "n": 1}'}),
        ({"message": "m" * 5000}, {"message": "m" * 4000 + TRUNCATED}),
        ({"message": "a" + "\u00e9" * 2000}, {"message": "a" + "\u00e9" * 1999 + TRUNCATED}),
        ({"message": "<b>&</b>"}, {"message": "<b>&</b>"}),
        ({"id": "i" * 121}, {"id": "i" * 120 + TRUNCATED}),
    ]
    for fields, want in cases:
        client.call("clientDiagnostics", {"batchId": "case", "events": [event(**fields)]})
        stored = diagnostics_lines(client)[-1]["event"]
        for key, value in want.items():
            assert stored.get(key, "") == value, (fields, stored)
    raw = open(path, "rb").read().decode()
    assert "<" not in raw and "\\u003cb\\u003e\\u0026" in raw


def test_diagnostics_bad_input(client):
    path = str(client.home / ".wendloft" / "ipad-diagnostics.jsonl")
    huge_context = {f"k{i}": "v" for i in range(10000)}
    answer = client.call("clientDiagnostics", {"batchId": "x" * 500, "events": [event(context=huge_context)]})
    assert answer == {"accepted": 1, "path": path}
    stored = diagnostics_lines(client)[-1]
    assert len(stored["event"]["context"]) == 40
    assert stored["batchId"] == "x" * 120 + TRUNCATED

    answer = client.call("clientDiagnostics", {"batchId": "flood", "events": [event(i) for i in range(10000)]})
    assert answer["accepted"] == 200

    # 15 MiB fits a WebSocket message; standard input takes 16 MiB as well.
    size = 16 * MIB if client.kind == "stdio" else 15 * MIB
    answer = client.call("clientDiagnostics", {"batchId": "big", "events": [event(message="token=" + "q" * size)]})
    assert answer["accepted"] == 1
    assert diagnostics_lines(client)[-1]["event"]["message"] == "token=[redacted]"

    for bad in ({"events": "no"}, {"events": [{"context": {"k": 5}}]}, {"events": [{"id": 7}]}, {"batchId": []}):
        assert client.error("clientDiagnostics", bad)["code"] == "invalid_payload", bad
    assert client.call("ping")["ok"] is True


# --- permission preflight -------------------------------------------------------------------------

def test_preflight_edge_cases(client, tmp_path):
    ready = tmp_path / "ready"
    ready.mkdir()
    (tmp_path / "file.txt").write_text("x")
    paths = [str(ready), str(ready) + " ", str(tmp_path / "file.txt"), str(tmp_path / "nothing"), "", "   ",
             str(ready) + "\u0000", str(ready) + "\u0000/sub"]
    items = client.call("permission/preflight", {"paths": paths})["items"]
    assert items == [
        {"path": str(ready), "exists": True, "isDirectory": True, "canRead": True, "canWrite": True,
         "status": "ready", "message": "Folder is ready for remote Codex work."},
        {"path": str(tmp_path / "file.txt"), "exists": True, "isDirectory": False, "canRead": False,
         "canWrite": False, "status": "notDirectory", "message": "Path is not a folder."},
        {"path": str(tmp_path / "nothing"), "exists": False, "isDirectory": False, "canRead": False,
         "canWrite": False, "status": "missing", "message": "Folder does not exist."},
    ] + [
        # Cut at its NUL, each would name the ready folder.
        {"path": path, "exists": False, "isDirectory": False, "canRead": False, "canWrite": False,
         "status": "missing", "message": "Folder does not exist."}
        for path in (str(ready) + "\u0000", str(ready) + "\u0000/sub")
    ]
    assert os.listdir(ready) == []
    assert client.call("permission/preflight", {"paths": []}) == {"items": []}
    assert client.call("permission/preflight", None) == {"items": []}


def test_preflight_relative_paths_start_from_the_agent_folder(client, tmp_path):
    if client.kind != "stdio":
        pytest.skip("the stdio agent is the one started in a known folder")
    (tmp_path / "rel").mkdir()
    items = client.call("permission/preflight", {"paths": ["rel", "./rel/"]})["items"]
    assert [item["path"] for item in items] == [str(tmp_path / "rel")]
    assert items[0]["status"] == "ready"

"""Constants and helpers shared by the end-to-end tests of the agent's core: the error texts the
client sees, the version strings, and small file helpers."""

import hashlib
import os
import socket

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

"""End-to-end tests of openFile and saveFile over --stdio: round trips, stale versions, limits,
encodings, links and modes."""

import os
import stat
import subprocess

import pytest

from spine_support import (
    LARGE_EDIT, NOT_ALLOWED_WS, NOT_FOUND, TRAVERSAL, assert_error, content_version, write_bytes,
)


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

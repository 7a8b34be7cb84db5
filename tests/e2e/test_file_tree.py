"""End-to-end tests of readTree over --stdio: the root and sub-folders of a fixture tree, empty folders
and the ignore file."""


import pytest

from spine_support import stat_version, write_bytes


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

"""End-to-end tests of workspaces over --stdio: listing them, and opening new ones in the default
and configured allowed locations."""

import hashlib
import os

import pytest

from spine_support import NOT_ALLOWED_PATH, assert_error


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

"""Running a test file's real-tool tests offline: the file's one outer test runs the file again
inside `unshare -n`, a network namespace with nothing but loopback, where the inner tests (which
skip themselves outside it) talk only to fake servers on 127.0.0.1."""
import os
import re
import shutil
import subprocess
import sys

import pytest

IN_NAMESPACE = os.environ.get("WENDLOFT_LOOPBACK_NETNS") == "1"


def rerun_in_loopback_namespace(test_file, expected_passed, timeout=900):
    if IN_NAMESPACE:
        pytest.skip("already inside the namespace")
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs root and unshare for a loopback-only network namespace")
    env = dict(os.environ, WENDLOFT_LOOPBACK_NETNS="1")
    inner = f'ip link set lo up && exec "{sys.executable}" -m pytest -q -p no:cacheprovider "{test_file}"'
    result = subprocess.run(["unshare", "-n", "sh", "-c", inner], env=env, capture_output=True, text=True,
                            timeout=timeout)
    assert result.returncode == 0, result.stdout[-8000:] + result.stderr[-3000:]
    assert re.search(rf"\b{expected_passed} passed\b", result.stdout), result.stdout


def only_in_namespace():
    if not IN_NAMESPACE:
        pytest.skip("runs only inside the loopback namespace")

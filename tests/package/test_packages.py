"""The installed layout and the Debian packages, made from an existing build (WENDLOFT_BUILD_DIR,
built already: ctest passes its own): what `cmake --install` and CPack put where, the declared
dependencies against what the executables really load, and the packaged agent, manual page,
user service and desktop file checked with the tools that will read them.

With WENDLOFT_CLEAN_DEBIAN_ROOT naming a pristine Debian 12 root (made once with
`debootstrap --variant=minbase bookworm <dir>`), the packages are also installed with apt into a
throw-away overlay of it (needs root and the network) and the agent run there.
"""

import json
import os
import re
import shutil
import subprocess
import xml.etree.ElementTree as ElementTree

import pytest

DESKTOP_ID = "app.wendloft.Host"

# What each package must hold, with the mode its executables need.
PACKAGE_FILES = {
    "wendloft-agent": {
        "./usr/bin/wendloft-agent": 0o755,
        "./usr/share/man/man1/wendloft-agent.1": 0o644,
        "./usr/lib/systemd/user/wendloft-agent.service": 0o644,
        "./usr/share/wendloft/agent.env.example": 0o644,
        "./usr/share/doc/wendloft-agent/README.md": 0o644,
    },
    "wendloft-host": {
        "./usr/bin/wendloft-host": 0o755,
        f"./usr/share/applications/{DESKTOP_ID}.desktop": 0o644,
        f"./usr/share/icons/hicolor/scalable/apps/{DESKTOP_ID}.svg": 0o644,
    },
}

# Paths that carry where the executables live: they must name the installed place.
CONFIGURED_FILES = {
    "wendloft-agent": ("usr/lib/systemd/user/wendloft-agent.service",
                       r"^ExecStart=(\S+)", "wendloft-agent"),
    "wendloft-host": (f"usr/share/applications/{DESKTOP_ID}.desktop",
                      r"^Exec=(\S+)", "wendloft-host"),
}


def build_dir():
    path = os.environ.get("WENDLOFT_BUILD_DIR", "")
    if not path or not os.path.isfile(os.path.join(path, "CPackConfig.cmake")):
        pytest.fail("WENDLOFT_BUILD_DIR must name a configured and built build folder",
                    pytrace=False)
    return os.path.abspath(path)


def host_built():
    cache = open(os.path.join(build_dir(), "CMakeCache.txt"), encoding="utf-8").read()
    return re.search(r"^WENDLOFT_BUILD_HOST:BOOL=ON$", cache, re.M) is not None


def expected_packages():
    return ["wendloft-agent", "wendloft-host"] if host_built() else ["wendloft-agent"]


def run(command, **kwargs):
    kwargs.setdefault("timeout", 300)
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    assert result.returncode == 0, f"{command} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}"
    return result


def agent_env(home, extra_path=""):
    env = {"HOME": str(home), "PATH": extra_path + "/usr/bin:/bin"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


@pytest.fixture(scope="module")
def debs(tmp_path_factory):
    """Package name -> path of the .deb CPack makes from the build."""
    out = tmp_path_factory.mktemp("debs")
    run(["cpack", "--config", os.path.join(build_dir(), "CPackConfig.cmake"), "-B", str(out)],
        cwd=build_dir())
    found = {}
    for name in os.listdir(out):
        if name.endswith(".deb"):
            found[name.split("_")[0]] = str(out / name)
    assert sorted(found) == sorted(expected_packages())
    return found


@pytest.fixture(scope="module")
def extracted(debs, tmp_path_factory):
    """Package name -> folder the package was unpacked into with dpkg-deb -x."""
    folders = {}
    for name, deb in debs.items():
        folder = tmp_path_factory.mktemp(name)
        run(["dpkg-deb", "-x", deb, str(folder)])
        folders[name] = folder
    return folders


def control_fields(deb):
    fields = {}
    for field in ("Package", "Version", "Architecture", "Maintainer", "Depends", "Recommends",
                  "Section", "Description"):
        result = subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True)
        fields[field] = result.stdout.strip()
    return fields


def depends_names(depends):
    """{"libc6", "git", ...} from a Depends field (alternatives flattened, versions dropped)."""
    names = set()
    for clause in depends.split(","):
        for alternative in clause.split("|"):
            names.add(alternative.strip().split(" ")[0].split(":")[0])
    names.discard("")
    return names


def needed_packages(executable):
    """The Debian packages that provide each shared library the executable links directly (the
    libraries those load are their packages' own dependencies)."""
    dynamic = run(["readelf", "-d", executable]).stdout
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic))
    assert needed, dynamic
    resolved = {}
    for line in run(["ldd", executable]).stdout.splitlines():
        match = re.match(r"\s*(\S+) => (/\S+)", line)
        if match:
            resolved[match.group(1)] = match.group(2)
    packages = set()
    for soname in needed:
        if soname.startswith("ld-linux"):
            continue  # the dynamic loader, part of libc6
        assert soname in resolved, f"{soname} is not found on this system"
        library = os.path.realpath(resolved[soname])
        owner = subprocess.run(["dpkg-query", "-S", library], capture_output=True, text=True)
        if owner.returncode != 0:
            # Debian's merged /usr: dpkg knows the library under /lib.
            alternative = re.sub(r"^/usr/lib/", "/lib/", library)
            owner = subprocess.run(["dpkg-query", "-S", alternative], capture_output=True,
                                   text=True)
        assert owner.returncode == 0, f"{library} ({soname}) belongs to no package"
        packages.add(owner.stdout.split(":")[0])
    return packages


def test_each_package_holds_its_files_with_their_modes(debs):
    for name, deb in debs.items():
        listing = run(["dpkg-deb", "-c", deb]).stdout
        modes = {}
        for line in listing.splitlines():
            fields = line.split()
            modes[fields[5]] = fields[0]
        for path, mode in PACKAGE_FILES[name].items():
            assert path in modes, f"{name} lacks {path}"
            assert modes[path] == "-" + stat_text(mode), f"{name}: {path} is {modes[path]}"
        outside = [p for p in modes if not (p == "./" or p.startswith("./usr/"))]
        assert outside == [], f"{name} installs outside /usr: {outside}"


def stat_text(mode):
    bits = ""
    for shift in (6, 3, 0):
        part = (mode >> shift) & 7
        bits += ("r" if part & 4 else "-") + ("w" if part & 2 else "-") + ("x" if part & 1 else "-")
    return bits


def test_control_fields_declare_what_the_executables_load(debs, extracted):
    summaries = set()
    for name, deb in debs.items():
        fields = control_fields(deb)
        assert fields["Package"] == name
        assert re.fullmatch(r"\d+\.\d+\.\d+", fields["Version"]), fields["Version"]
        assert fields["Architecture"] == run(["dpkg", "--print-architecture"]).stdout.strip()
        assert re.fullmatch(r".+ <[^@\s]+@[^@\s]+>", fields["Maintainer"]), fields["Maintainer"]
        assert fields["Section"] == "devel"
        summary, _, extended = fields["Description"].partition("\n")
        assert summary and extended.strip(), "a summary line and an extended description"
        assert summary not in summaries, f"{name} repeats another package's summary"
        summaries.add(summary)
        declared = depends_names(fields["Depends"])
        executable = str(extracted[name] / "usr/bin" / name)
        missing = needed_packages(executable) - declared
        assert not missing, f"{name} loads libraries of {sorted(missing)} it does not depend on"
    agent = control_fields(debs["wendloft-agent"])
    assert "git" in depends_names(agent["Depends"]), "git is needed in every mode"
    assert "ripgrep" in depends_names(agent["Recommends"])
    if "wendloft-host" in debs:
        host = control_fields(debs["wendloft-host"])
        # The host launches the agent from its own folder: the two travel together.
        assert re.search(r"(^|, )wendloft-agent \(= [^)]+\)", host["Depends"]), host["Depends"]


def test_packaged_agent_runs(extracted, tmp_path):
    agent = str(extracted["wendloft-agent"] / "usr/bin/wendloft-agent")
    version = run([agent, "--version"], env=agent_env(tmp_path)).stdout.strip()
    assert re.fullmatch(r"wendloft-agent \d+\.\d+\.\d+ \(build [0-9a-f]*\)", version), version
    doctor = subprocess.run([agent, "doctor", "--json", "--addr", "127.0.0.1:0"],
                            capture_output=True, text=True, env=agent_env(tmp_path), timeout=60)
    assert doctor.returncode in (0, 1), doctor.stderr
    report = json.loads(doctor.stdout)
    assert version.split()[1] == report["version"]
    checks = {check["name"]: check for check in report["checks"]}
    assert checks["git"]["status"] == "ok", checks["git"]


def test_configured_files_name_the_installed_executables(extracted):
    for name, (relative, pattern, executable) in CONFIGURED_FILES.items():
        if name not in extracted:
            continue
        text = (extracted[name] / relative).read_text()
        named = re.findall(pattern, text, re.M)
        assert named == [f"/usr/bin/{executable}"], f"{relative} names {named}"
        assert build_dir() not in text


def test_manual_page_lists_every_flag_and_renders_cleanly(extracted, tmp_path):
    root = extracted["wendloft-agent"]
    agent = str(root / "usr/bin/wendloft-agent")
    page = str(root / "usr/share/man/man1/wendloft-agent.1")
    for command in ([agent], [agent, "doctor"]):
        usage = subprocess.run(command + ["-h"], capture_output=True, text=True,
                               env=agent_env(tmp_path), timeout=30).stderr
        flags = re.findall(r"^  -([a-z0-9-]+)", usage, re.M)
        assert flags, usage
        text = open(page, encoding="utf-8").read()
        for flag in flags:
            assert "\\-\\-" + flag.replace("-", "\\-") in text, f"manual page lacks --{flag}"
    assert "@" not in re.sub(r"<[^>]*>", "", open(page, encoding="utf-8").read()), \
        "a template placeholder is left"
    assert str(tmp_path) not in open(page, encoding="utf-8").read(), "a builder's path leaked"
    rendered = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page], capture_output=True,
                              text=True, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"})
    assert rendered.returncode == 0 and rendered.stderr == "", rendered.stderr


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is missing")
def test_user_service_passes_systemd_verification(extracted, tmp_path):
    root = extracted["wendloft-agent"]
    unit = (root / "usr/lib/systemd/user/wendloft-agent.service").read_text()
    # Verification checks that ExecStart can run: point it at the unpacked agent, nothing else
    # changes.
    folder = tmp_path / "units"
    folder.mkdir()
    (folder / "wendloft-agent.service").write_text(
        unit.replace("/usr/bin/wendloft-agent", str(root / "usr/bin/wendloft-agent")))
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "XDG_RUNTIME_DIR": str(runtime),
           "MANPATH": str(root / "usr/share/man")}
    result = subprocess.run(["systemd-analyze", "verify", "--user", "--man=yes",
                             str(folder / "wendloft-agent.service")],
                            capture_output=True, text=True, env=env, timeout=60)
    assert result.returncode == 0 and result.stderr.strip() == "", result.stderr
    settings = dict(re.findall(r"^(\w+)=(.*)$", unit, re.M))
    # Mount-namespace settings of a user service work only inside a user namespace.
    assert settings["PrivateUsers"] == "yes"
    assert settings["EnvironmentFile"] == "%E/wendloft/agent.env"
    assert settings["Restart"] == "on-failure"


def test_desktop_file_and_icon(extracted):
    if "wendloft-host" not in extracted:
        pytest.skip("the host app is not built")
    root = extracted["wendloft-host"]
    desktop = root / f"usr/share/applications/{DESKTOP_ID}.desktop"
    result = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True,
                            text=True)
    assert result.returncode == 0 and result.stdout.strip() == "", result.stdout + result.stderr
    entries = dict(re.findall(r"^(\w+)=(.*)$", desktop.read_text(), re.M))
    assert entries["Icon"] == DESKTOP_ID
    svg = ElementTree.parse(root / f"usr/share/icons/hicolor/scalable/apps/{DESKTOP_ID}.svg")
    assert svg.getroot().tag == "{http://www.w3.org/2000/svg}svg"


def test_cmake_install_puts_the_agent_beside_the_host(tmp_path):
    prefix = tmp_path / "prefix"
    run(["cmake", "--install", build_dir(), "--prefix", str(prefix)])
    bin_folder = prefix / "bin"
    # Wendloft Host looks for the agent in its own folder first.
    for name in expected_packages():
        assert os.access(bin_folder / name, os.X_OK), f"{name} is not in {bin_folder}"
    unit = (prefix / "lib/systemd/user/wendloft-agent.service").read_text()
    assert re.findall(r"^ExecStart=(\S+)", unit, re.M) == [str(bin_folder / "wendloft-agent")]
    assert str(prefix / "share/wendloft/agent.env.example") in unit
    assert (prefix / "share/man/man1/wendloft-agent.1").is_file()
    if host_built():
        desktop = (prefix / f"share/applications/{DESKTOP_ID}.desktop").read_text()
        assert re.findall(r"^Exec=(\S+)", desktop, re.M) == [str(bin_folder / "wendloft-host")]


@pytest.mark.skipif(not os.environ.get("WENDLOFT_CLEAN_DEBIAN_ROOT"),
                    reason="WENDLOFT_CLEAN_DEBIAN_ROOT names no clean Debian 12 root")
def test_packages_install_and_run_on_a_clean_debian(debs, tmp_path):
    pristine = os.environ["WENDLOFT_CLEAN_DEBIAN_ROOT"]
    layers = {name: tmp_path / name for name in ("upper", "work", "root")}
    for folder in layers.values():
        folder.mkdir()
    packages = layers["upper"] / "packages"
    packages.mkdir()
    for deb in debs.values():
        shutil.copy(deb, packages)
    (layers["upper"] / "etc").mkdir()
    shutil.copy("/etc/resolv.conf", layers["upper"] / "etc/resolv.conf")
    inside = " && ".join([
        "apt-get update -qq",
        "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /packages/*.deb",
        "wendloft-agent --version",
        "cd /tmp && HOME=/tmp wendloft-agent doctor --json --addr 127.0.0.1:0; test $? -le 1",
    ])
    script = (f"mount -t overlay overlay -o lowerdir={pristine},upperdir={layers['upper']},"
              f"workdir={layers['work']} {layers['root']} && "
              f"mount -t proc proc {layers['root']}/proc && "
              f"chroot {layers['root']} /bin/sh -c '{inside}'")
    result = subprocess.run(["unshare", "--mount", "--pid", "--fork", "/bin/sh", "-c", script],
                            capture_output=True, text=True, timeout=900)
    assert result.returncode == 0, result.stdout[-4000:] + result.stderr[-4000:]
    lines = result.stdout.strip().splitlines()
    report = json.loads(lines[-1])
    assert any(line.startswith("wendloft-agent ") for line in lines)
    assert {c["name"]: c["status"] for c in report["checks"]}["git"] == "ok"

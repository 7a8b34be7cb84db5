#!/usr/bin/python3
"""Writes wendloft-agent's manual page from the built agent's own usage, so the page lists
exactly the flags the program accepts.

    tools/usage-to-man.py --agent build/agent/wendloft-agent \
        --template packaging/man/wendloft-agent.1.in --output build/wendloft-agent.1

The template's @OPTIONS@ becomes the agent's flags, @DOCTOR_OPTIONS@ the flags only `doctor`
adds, @VERSION@ the first words of `--version` and @DATE@ the month and year of
SOURCE_DATE_EPOCH (today when it is not set).
"""
import argparse
import datetime
import json
import os
import re
import subprocess
import sys

# "  -addr string" introduces a flag; the help text follows on lines that start with a tab.
_FLAG_LINE = re.compile(r"^  -([A-Za-z0-9][A-Za-z0-9-]*)(?: (\w+))?$")
_DEFAULT = re.compile(r' \(default "((?:[^"\\]|\\.)*)"\)$')


def usage_of(command):
    # Usage goes to standard error. HOME="~" keeps the builder's home folder out of defaults
    # derived from it, which then read as they do for every user.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "~"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    result = subprocess.run(command + ["-h"], capture_output=True, text=True, env=env, timeout=30)
    if result.returncode != 0:
        raise SystemExit(f"{' '.join(command)} -h exited with {result.returncode}: {result.stderr}")
    return result.stderr


def parse_flags(usage):
    """[(name, kind, help, default)] in the order the usage lists them."""
    flags = []
    for line in usage.splitlines():
        match = _FLAG_LINE.match(line)
        if match:
            flags.append([match.group(1), match.group(2) or "", "", ""])
        elif line.startswith("    \t") and flags:
            text = line.strip()
            default = _DEFAULT.search(text)
            if default:
                flags[-1][3] = json.loads('"' + default.group(1) + '"')
                text = text[: default.start()]
            flags[-1][2] = (flags[-1][2] + " " + text).strip()
        elif line.strip() and not line.startswith("Usage of "):
            raise SystemExit(f"unexpected usage line: {line!r}")
    if not flags:
        raise SystemExit("no flags found in the usage text")
    return [tuple(flag) for flag in flags]


def roff_text(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    # A line starting with a dot or an apostrophe would be read as a request.
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def roff_flags(flags):
    lines = []
    for name, kind, help_text, default in flags:
        lines.append(".TP")
        argument = "value" if kind else ""  # "string" or, for a repeatable flag, "value"
        head = f".B \\-\\-{roff_text(name)}"
        if argument:
            head = f'.BI "\\-\\-{roff_text(name)} " {argument}'
        lines.append(head)
        body = roff_text(help_text)
        if default:
            body += f" (default \\fB{roff_text(default)}\\fR)"
        lines.append(body)
    return "\n".join(lines)


def build_date():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
            else datetime.datetime.now(datetime.timezone.utc))
    return when.strftime("%B %Y")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--template", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()

    agent_flags = parse_flags(usage_of([args.agent]))
    doctor_flags = parse_flags(usage_of([args.agent, "doctor"]))
    known = {flag[0] for flag in agent_flags}
    doctor_only = [flag for flag in doctor_flags if flag[0] not in known]
    version = subprocess.run([args.agent, "--version"], capture_output=True, text=True,
                             check=True, timeout=30).stdout.split()
    with open(args.template, encoding="utf-8") as f:
        page = f.read()
    replacements = {
        "@OPTIONS@": roff_flags(agent_flags),
        "@DOCTOR_OPTIONS@": roff_flags(doctor_only) if doctor_only else "",
        "@VERSION@": " ".join(version[:2]),
        "@DATE@": build_date(),
    }
    for key, value in replacements.items():
        if key not in page:
            raise SystemExit(f"{args.template} has no {key}")
        page = page.replace(key, value)
    page = re.sub(r"\n\n+", "\n", page)  # an empty @DOCTOR_OPTIONS@ leaves a blank line
    temporary = args.output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(temporary, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())

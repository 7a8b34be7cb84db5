#!/usr/bin/env python3
"""Writes agent/startup-order.txt: the code an idle agent runs, to be placed together at link time.

An idle agent runs several hundred functions (start-up, one request on each transport, the wait
for the next), but they lie scattered over the whole program text, and the kernel maps code in
64 KiB runs around each first touch: an idle agent kept about 1.7 MB of its code resident
for a small part of that which it ran. Linking these functions next to each other (lld's
--symbol-ordering-file over -ffunction-sections objects) keeps the idle set to a few runs.

The list is made by running a Release agent under callgrind in the idle scenarios (stdio with
three workspaces and one ping; WebSocket with one connection and one ping) and taking every
function of the agent binary that ran. Run it again after large changes to start-up; a stale
list only loses some of the gain (names that no longer exist are ignored by the linker).

Usage: tools/startup-order.py [--agent build-release/agent/wendloft-agent]
Needs valgrind (apt install valgrind).
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOKEN = "startup-order-token"
PING = b'{"type":"request","requestId":"p","operation":"ping"}\n'


def callgrind(agent, args, home, out, drive):
    """Runs the agent under callgrind, lets `drive` talk to it, then ends it."""
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}", agent,
         *args],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ, HOME=home))
    try:
        drive(proc)
    finally:
        if proc.poll() is None:
            proc.stdin.close()
            proc.terminate()
        proc.wait(timeout=60)


def drive_stdio(proc):
    proc.stdin.write(PING)
    proc.stdin.flush()
    if not proc.stdout.readline():
        raise RuntimeError("the stdio agent did not answer")
    time.sleep(1)


def drive_websocket(proc):
    # The agent prints its WebSocket endpoint; one client connects, pings, and stays a while.
    endpoint = None
    while endpoint is None:
        line = proc.stdout.readline().decode(errors="replace")
        if not line:
            raise RuntimeError("the agent ended before it listened")
        found = re.match(r"WebSocket endpoint: (\S+)", line)
        if found:
            endpoint = found.group(1)
    import asyncio

    import websockets

    async def talk():
        async with websockets.connect(endpoint,
                                      extra_headers={"Authorization": "Bearer " + TOKEN}) as ws:
            await ws.send(PING.decode())
            await ws.recv()
            await asyncio.sleep(1)

    asyncio.run(talk())


def functions_of(out, binary):
    """Mangled names of the functions of `binary` that ran, from a callgrind profile."""
    names, objects = {}, {}
    current_object = None
    ran = set()
    for line in open(out, encoding="utf-8", errors="replace"):
        kind, _, rest = line.rstrip("\n").partition("=")
        if kind in ("ob", "cob"):
            ident, _, name = rest.partition(" ")
            if name:
                objects[ident] = name
            if kind == "ob":
                current_object = objects.get(ident)
        elif kind in ("fn", "cfn"):
            # A name is written out once, where its number first appears, as callee or caller.
            ident, _, name = rest.partition(" ")
            if name:
                names[ident] = name
            if kind == "fn" and current_object and os.path.realpath(current_object) == binary:
                ran.add(ident)
    # Clones keep the name they came from before the dot; "'2" marks a recursion level.
    symbols = {names.get(ident, "").split("'")[0] for ident in ran}
    return sorted(n for n in symbols if n and not n.startswith("0x") and n != "(below main)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=os.path.join(REPO, "build-release", "agent",
                                                        "wendloft-agent"))
    parser.add_argument("--output", default=os.path.join(REPO, "agent", "startup-order.txt"))
    args = parser.parse_args()
    if shutil.which("valgrind") is None:
        sys.exit("startup-order: needs valgrind (apt install valgrind)")
    binary = os.path.realpath(args.agent)
    names = set()
    with tempfile.TemporaryDirectory() as tmp:
        roots = []
        for name in ("one", "two", "three"):
            os.mkdir(os.path.join(tmp, name))
            roots += ["--workspace", os.path.join(tmp, name)]
        runs = [
            (["--stdio", *roots], drive_stdio),
            (["--addr", "127.0.0.1:0", "--token", TOKEN, "--workspace", os.path.join(tmp, "one")],
             drive_websocket),
        ]
        for i, (argv, drive) in enumerate(runs):
            out = os.path.join(tmp, f"run{i}.out")
            callgrind(binary, argv, tmp, out, drive)
            names |= set(functions_of(out, binary))
    with open(args.output, "w") as f:
        for name in sorted(names):
            f.write(f"{name}\n")
    print(f"startup-order: {len(names)} functions into {os.path.relpath(args.output, REPO)}")


if __name__ == "__main__":
    main()

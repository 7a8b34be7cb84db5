"""The agent started for the network as the README's run command starts it: the banner, the
setup link and QR code, pairing over the WebSocket with signed headers, watches on a socket
session, and the public tunnel through a stand-in ngrok."""
import asyncio
import json
import os
import re
import signal
import stat
import subprocess
import time
import urllib.request

import pytest
import websockets

from test_pairing_stdio import Device
from ws_support import AGENT, NetworkAgent, request, run

NONCE = "nonce-from-the-setup-link"


def banner_of(args, env_extra=None, timeout=30):
    env = dict(os.environ)
    for name in ("VANTREL_HOST_TOKEN", "VANTREL_RELAY_TOKEN", "VANTREL_PAIRING_NONCE"):
        env.pop(name, None)
    env.update(env_extra or {})
    done = subprocess.run([AGENT, "--addr", "127.0.0.1:0", "--setup-link-only"] + args,
                          capture_output=True, text=True, env=env, timeout=timeout)
    return done


def test_banner_with_a_generated_token_and_qr_code(tmp_path):
    done = banner_of(["--workspace", str(tmp_path), "--print-qr", "--trust-store", str(tmp_path / "d.json")])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Wendloft host agent listening on http://127.0.0.1:0"
    assert lines[1] == f"Trusted device store: {tmp_path / 'd.json'}"
    assert re.fullmatch(r"WebSocket endpoint: ws://127\.0\.0\.1:\d+/ws", lines[2]) and not lines[2].endswith(":0/ws")
    token = re.fullmatch(r"Generated one-time token: ([A-Za-z0-9_-]{32})", lines[3]).group(1)
    assert lines[4] == "Use this token in the iPad app connection form."
    link = re.fullmatch(r"Setup link: (wendloft://connect\?\S+)", lines[5]).group(1)
    assert f"token={token}" in link and "mode=sshTunnel" in link
    # Port 0 lets the system choose: the link names the port actually listening.
    port = lines[2].rsplit(":", 1)[1].removesuffix("/ws")
    assert f"endpoint=ws%3A%2F%2F127.0.0.1%3A{port}%2Fws" in link, link
    qr = lines[6:]
    assert len(qr) > 10 and all(set(row) <= set("█▀▄ ") for row in qr if row)


@pytest.mark.parametrize("env,flag_token,expected", [
    ({"VANTREL_HOST_TOKEN": "from-env"}, None, ["Using host token from environment.", "Setup link: wendloft://"]),
    ({}, "from-flag", ["Using host token from command-line flag.", "Setup link: wendloft://"]),
])
def test_banner_token_sources(tmp_path, env, flag_token, expected):
    args = ["--workspace", str(tmp_path)] + (["--token", flag_token] if flag_token else [])
    done = banner_of(args, env)
    assert done.returncode == 0, done.stderr
    for want in expected:
        assert any(line.startswith(want) for line in done.stdout.splitlines()), done.stdout


def test_setup_link_is_managed_by_the_host_app_when_it_passes_the_token(tmp_path):
    env = dict(os.environ, VANTREL_HOST_TOKEN="t")
    proc = subprocess.Popen([AGENT, "--addr", "127.0.0.1:0", "--workspace", str(tmp_path)],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        lines = [proc.stdout.readline().rstrip("\n") for _ in range(5)]
        assert lines[-1] == "Setup link: managed by Wendloft Host app."
    finally:
        proc.kill()
        proc.wait()


def signed_headers(device, path="/ws", timestamp=None):
    ts = str(int(time.time()) if timestamp is None else timestamp)
    return {"X-Vantrel-Device": device.id, "X-Vantrel-Timestamp": ts,
            "X-Vantrel-Signature": device.proof(ts, path)}


def test_pairing_over_the_websocket_ends_the_token(tmp_path):
    agent = NetworkAgent(tmp_path, extra_args=["--print-qr", "--trust-store", str(tmp_path / "devices.json")],
                         env={"VANTREL_PAIRING_NONCE": NONCE})
    device = Device("ipad-1")
    try:
        async def go():
            async with agent.connect() as conn:
                paired = await request(conn, "pairDevice", {"deviceId": device.id, "name": "iPad",
                                                            "publicKey": device.raw_point(),
                                                            "pairingNonce": f"  {NONCE} "})
                assert paired["payload"] == {"paired": True, "deviceId": "ipad-1"}
            # The token opened the socket above; after the first pairing only devices do.
            for attempt in (agent.connect(), agent.connect(headers={}, url=agent.url(token="secret")),
                            agent.connect(headers=signed_headers(device, path="/other")),
                            agent.connect(headers=signed_headers(device, timestamp=int(time.time()) - 301))):
                with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
                    async with attempt:
                        pass
                assert refused.value.status_code == 401
            headers = signed_headers(device)
            async with agent.connect(headers=headers) as conn:
                info = await request(conn, "hostInfo")
                assert [d["id"] for d in info["payload"]["trustedDevices"]] == ["ipad-1"]
                again = await request(conn, "pairDevice", {"deviceId": "ipad-2", "name": "x",
                                                           "publicKey": Device("ipad-2").spki(),
                                                           "pairingNonce": NONCE})
                assert again["error"]["code"] == "pairing_nonce_invalid"
            # Headers seen on the way (a tunnel, a plain-text LAN) open no second socket.
            with pytest.raises(websockets.exceptions.InvalidStatusCode) as replayed:
                async with agent.connect(headers=headers):
                    pass
            assert replayed.value.status_code == 401
        run(go())
        assert stat.S_IMODE(os.stat(tmp_path / "devices.json").st_mode) == 0o600
    finally:
        agent.close()


def test_without_a_nonce_the_token_keeps_working(tmp_path):
    agent = NetworkAgent(tmp_path, extra_args=["--trust-store", str(tmp_path / "devices.json")])
    try:
        async def go():
            async with agent.connect() as conn:
                paired = await request(conn, "pairDevice", {"deviceId": "d", "name": "n",
                                                            "publicKey": Device("d").spki()})
                assert paired["ok"] is True
            async with agent.connect() as conn:
                assert (await request(conn, "ping"))["ok"] is True
        run(go())
    finally:
        agent.close()


def test_watch_events_reach_the_subscribing_socket_only(tmp_path):
    agent = NetworkAgent(tmp_path)
    try:
        async def go():
            async with agent.connect() as watcher, agent.connect() as bystander:
                sub = await request(watcher, "watchSubscribe", {"workspaceId": "ws_1", "path": ""})
                assert sub["payload"]["subscribed"] is True
                # The watch starts once the answer is out; give it a moment to take its baseline.
                await asyncio.sleep(0.5)
                (tmp_path / "new-file.txt").write_text("hello")
                event = json.loads(await asyncio.wait_for(watcher.recv(), 10))
                assert event["type"] == "watchEvent" and event["workspaceId"] == "ws_1"
                assert any(e["path"] == "new-file.txt" for e in event["events"])
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(bystander.recv(), 0.5)
        run(go())
    finally:
        agent.close()


def test_public_tunnel_through_a_stand_in_ngrok(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    seen = tmp_path / "ngrok-seen"
    ngrok = bin_dir / "ngrok"
    ngrok.write_text(f"""#!/bin/sh
echo "$@" > {seen}
echo "token=$NGROK_AUTHTOKEN" >> {seen}
echo '{{"lvl":"info","msg":"started tunnel","obj":"tunnels","url":"https://abc.ngrok-free.app"}}'
exec sleep 600
""")
    ngrok.chmod(0o755)
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}", "VANTREL_NGROK_AUTHTOKEN": "ngrok-secret"}
    agent = NetworkAgent(tmp_path, extra_args=["--tunnel-mode", "NGROK"], env=env)
    try:
        assert agent.banner[0] == "Ngrok tunnel endpoint: wss://abc.ngrok-free.app/ws"
        with urllib.request.urlopen(f"http://127.0.0.1:{agent.port}/healthz", timeout=10) as resp:
            tunnel = json.loads(resp.read())["tunnel"]
        assert tunnel == {"provider": "ngrok", "state": "online", "publicUrl": "https://abc.ngrok-free.app"}
        recorded = seen.read_text()
        assert "ngrok-secret" not in recorded.splitlines()[0]  # never on the command line
        assert "token=ngrok-secret" in recorded
    finally:
        agent.close(signal.SIGTERM)  # how the host app stops the agent
    # The tunnel program does not outlive the agent.
    for _ in range(50):
        if subprocess.run(["pgrep", "-f", str(ngrok)], capture_output=True).returncode != 0:
            break
        time.sleep(0.1)
    assert subprocess.run(["pgrep", "-f", str(ngrok)], capture_output=True).returncode != 0


def test_unsupported_tunnel_mode_and_bad_listen_address(tmp_path):
    done = banner_of(["--tunnel-mode", "carrier-pigeon"])
    assert done.returncode == 1
    assert re.search(r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d unsupported tunnel mode "carrier-pigeon"$',
                     done.stderr.strip(), re.M)
    busy = subprocess.run([AGENT, "--addr", "256.0.0.1:80"], capture_output=True, text=True, timeout=30)
    assert busy.returncode == 1 and "listen tcp" in busy.stderr

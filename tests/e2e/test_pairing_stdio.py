"""Pairing a device over standard input and output, as a client that holds its own P-256 key.

The client side (key generation, encodings, signatures) is written with python-cryptography so
that it shares nothing with the agent's own code.
"""

import base64
import json
import os
import stat
import subprocess
import time

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec

AGENT = os.environ.get("WENDLOFT_AGENT", "")
NONCE = "setup-nonce-4711"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Device:
    def __init__(self, device_id: str):
        self.id = device_id
        self.key = ec.generate_private_key(ec.SECP256R1())

    def spki(self) -> str:
        return b64url(self.key.public_key().public_bytes(
            serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo))

    def raw_point(self) -> str:
        return b64url(self.key.public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint))

    def proof(self, timestamp: str, path: str) -> str:
        text = f"{self.id}\n{timestamp}\n{path}".encode()
        return b64url(self.key.sign(text, ec.ECDSA(hashes.SHA256())))


def run_agent(store, requests, nonce=NONCE):
    """Sends one JSON request per line and returns the responses by requestId."""
    env = dict(os.environ)
    env.pop("VANTREL_PAIRING_NONCE", None)
    if nonce is not None:
        env["VANTREL_PAIRING_NONCE"] = nonce
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    done = subprocess.run([AGENT, "--stdio", "--trust-store", str(store)], input=lines,
                          capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    answers = [json.loads(line) for line in done.stdout.splitlines()]
    assert len(answers) == len(requests)
    return {a["requestId"]: a for a in answers}


def request(request_id, operation, payload=None):
    envelope = {"type": "request", "requestId": request_id, "operation": operation}
    if payload is not None:
        envelope["payload"] = payload
    return envelope


def pair(request_id, device, name, public_key, nonce):
    payload = {"deviceId": device.id, "name": name, "publicKey": public_key}
    if nonce is not None:
        payload["pairingNonce"] = nonce
    return request(request_id, "pairDevice", payload)


def device_auth(request_id, device, timestamp, signature, path=""):
    payload = {"deviceId": device.id, "timestamp": timestamp, "signature": signature}
    if path:
        payload["path"] = path
    return request(request_id, "deviceAuth", payload)


pytestmark = pytest.mark.skipif(not AGENT, reason="WENDLOFT_AGENT is not set")


def test_pairing_with_a_single_use_nonce(tmp_path):
    store = tmp_path / "home" / ".wendloft" / "devices.json"
    ipad = Device("ipad-1")
    other = Device("ipad-2")
    now = str(int(time.time()))
    answers = run_agent(store, [
        pair("wrong", ipad, "iPad", ipad.spki(), "not-the-nonce"),
        pair("missing", ipad, "iPad", ipad.spki(), None),
        pair("paired", ipad, "Anna's iPad <1>", ipad.spki(), "  " + NONCE + "\t"),
        pair("again", other, "Other", other.raw_point(), NONCE),
        request("info", "hostInfo"),
        device_auth("auth", ipad, now, ipad.proof(now, "/relay-device-auth")),
        device_auth("auth-path", ipad, now, ipad.proof(now, "/custom"), "/custom"),
        device_auth("wrong-key", ipad, now, other.proof(now, "/relay-device-auth")),
        device_auth("stale", ipad, str(int(now) - 400),
                    ipad.proof(str(int(now) - 400), "/relay-device-auth")),
    ])

    for rid in ("wrong", "missing", "again"):
        assert answers[rid]["ok"] is False
        assert answers[rid]["error"] == {
            "code": "pairing_nonce_invalid",
            "message": "Setup link pairing code is missing, invalid, or already used.",
            "retryable": False,
        }
    assert answers["paired"]["payload"] == {"paired": True, "deviceId": "ipad-1"}

    devices = answers["info"]["payload"]["trustedDevices"]
    assert [(d["id"], d["name"]) for d in devices] == [("ipad-1", "Anna's iPad <1>")]
    assert devices[0]["lastSeenAt"].endswith("Z")

    assert answers["auth"]["payload"] == {"authenticated": True, "deviceId": "ipad-1"}
    assert answers["auth-path"]["ok"] is True
    for rid in ("wrong-key", "stale"):
        assert answers[rid]["error"]["code"] == "device_auth_failed"
        assert answers[rid]["error"]["message"] == "Device signature was not accepted."

    assert stat.S_IMODE(store.stat().st_mode) == 0o600
    assert stat.S_IMODE(store.parent.stat().st_mode) == 0o700
    saved = json.loads(store.read_text())
    assert [(d["id"], d["publicKey"]) for d in saved] == [("ipad-1", ipad.spki())]
    assert set(saved[0]) == {"id", "name", "publicKey", "createdAt", "lastSeenAt"}


def test_paired_devices_survive_a_restart(tmp_path):
    store = tmp_path / "devices.json"
    ipad = Device("ipad")
    run_agent(store, [pair("p", ipad, "iPad", ipad.raw_point(), NONCE)])

    # A new start with a new nonce: the stored device still proves itself.
    now = str(int(time.time()))
    answers = run_agent(store, [
        request("info", "hostInfo"),
        device_auth("auth", ipad, now, ipad.proof(now, "/relay-device-auth")),
    ], nonce="next-nonce")
    assert [d["id"] for d in answers["info"]["payload"]["trustedDevices"]] == ["ipad"]
    assert answers["auth"]["ok"] is True


def test_without_nonce_pairing_needs_none_and_empty_store_lists_nothing(tmp_path):
    store = tmp_path / "devices.json"
    ipad = Device("ipad")
    answers = run_agent(store, [
        request("before", "hostInfo"),
        pair("p", ipad, "iPad", ipad.spki(), None),
        pair("bad", Device("x"), "X", base64.b64encode(b"\x04" + b"\x00" * 64).decode(), None),
    ], nonce=None)
    assert "trustedDevices" not in answers["before"]["payload"]
    assert answers["p"]["ok"] is True
    assert answers["bad"]["error"]["code"] == "pairing_failed"


@pytest.mark.parametrize("content", ["", "{not json", '{"id": "x"}'])
def test_damaged_store_stops_the_agent(tmp_path, content):
    store = tmp_path / "devices.json"
    store.write_text(content)
    done = subprocess.run([AGENT, "--stdio", "--trust-store", str(store)], input="",
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1
    assert "open trust store: " in done.stderr
    assert store.read_text() == content

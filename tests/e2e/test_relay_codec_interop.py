"""The secure relay codec against an iPad-side codec written here from the protocol's
description alone (HMAC-SHA-256 by hand for the key derivation, AES-GCM from `cryptography`),
so that a mistake made the same way on both sides of the C++ code cannot hide.

The C++ codec runs inside tests/tools/relay_codec_tool (path in WENDLOFT_RELAY_CODEC_TOOL, or
next to the agent's build), driven one JSON line at a time.
"""

import base64
import hashlib
import hmac
import json
import os
import secrets
import subprocess
from pathlib import Path

import pytest
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

SALT = b"wendloft-secure-relay-keyschedule-v2.0"
PREFIX = b"wendloft-secure-relay: "
SHARED = b"encryption"
MAC_TO_IPAD = b"mac-to-ipad encryption"
IPAD_TO_MAC = b"ipad-to-mac encryption"
TOKEN = "host-token-\u00e9-7f3a"
SESSION = "session/with slash"
CONTEXT = "relay:" + SESSION


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def derive(token: str, context: str, label: bytes) -> bytes:
    prk = hmac.new(SALT, token.encode(), hashlib.sha256).digest()
    return hmac.new(prk, PREFIX + label + b"\x00" + context.encode() + b"\x01", hashlib.sha256).digest()


class IpadCodec:
    """The client's end: sends with the iPad-to-Mac key, reads with the Mac-to-iPad key."""

    def __init__(self, token=TOKEN, context=CONTEXT, legacy=False):
        if legacy:
            self.send_key = self.recv_key = derive(token, context, SHARED)
            self.type = "secure"
        else:
            self.send_key = derive(token, context, IPAD_TO_MAC)
            self.recv_key = derive(token, context, MAC_TO_IPAD)
            self.type = "secure3"
        self.counter = 0

    def seal(self, plaintext: str, counter=None, prefix=None):
        if counter is None:
            counter, self.counter = self.counter, self.counter + 1
        nonce = (prefix or secrets.token_bytes(4)) + counter.to_bytes(8, "big")
        body = AESGCM(self.send_key).encrypt(nonce, plaintext.encode(), None)
        return {"type": self.type, "nonce": b64(nonce), "body": b64(body)}

    def open(self, envelope) -> str:
        nonce = unb64(envelope["nonce"])
        return AESGCM(self.recv_key).decrypt(nonce, unb64(envelope["body"]), None).decode()


def tool_path():
    explicit = os.environ.get("WENDLOFT_RELAY_CODEC_TOOL")
    if explicit:
        return explicit
    agent = os.environ.get("WENDLOFT_AGENT", "")
    return str(Path(agent).resolve().parent.parent / "tests" / "relay_codec_tool") if agent else ""


class MacCodec:
    """The C++ codec in its tool process."""

    def __init__(self, role="mac", token=TOKEN, context=CONTEXT, state=None):
        path = tool_path()
        if not (path and os.access(path, os.X_OK)):
            pytest.fail(f"relay_codec_tool not found at {path!r}; set WENDLOFT_RELAY_CODEC_TOOL",
                        pytrace=False)
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.call(op="new", token=token, context=context, role=role, state=state or {})

    def raw(self, **request) -> str:
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline()

    def call(self, **request):
        answer = json.loads(self.raw(**request))
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return answer

    def seal(self, plaintext):
        return self.call(op="seal", plaintext=plaintext)

    def open(self, envelope, recover=False):
        return self.call(op="open", recover=recover, **envelope)

    def close(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=10) == 0


@pytest.fixture
def mac():
    codecs = []

    def make(**kwargs):
        codecs.append(MacCodec(**kwargs))
        return codecs[-1]

    yield make
    for codec in codecs:
        codec.close()


MESSAGES = ['{"id":"1","operation":"ping"}', "", "caf\u00e9 \U0001f600 <&>", "x" * 16384]


def test_agent_seals_what_the_ipad_opens(mac):
    agent, ipad = mac(), IpadCodec()
    nonces = []
    for text in MESSAGES:
        envelope = agent.seal(text)
        assert envelope["type"] == "secure3"
        assert ipad.open(envelope) == text
        nonces.append(unb64(envelope["nonce"]))
    assert [int.from_bytes(n[4:], "big") for n in nonces] == list(range(len(MESSAGES)))
    assert all(len(n) == 12 for n in nonces)
    assert len({n[:4] for n in nonces}) == len(nonces)  # fresh random prefixes


def test_agent_opens_what_the_ipad_seals_with_its_window(mac):
    agent, ipad = mac(), IpadCodec()
    for text in MESSAGES:
        assert agent.open(ipad.seal(text))["plaintext"] == text
    # Counters 5, 9 then 7: the window only moves up.
    assert agent.open(ipad.seal("five", counter=5))["plaintext"] == "five"
    assert agent.open(ipad.seal("nine", counter=9))["plaintext"] == "nine"
    with pytest.raises(RuntimeError, match="^replayed secure envelope$"):
        agent.open(ipad.seal("seven", counter=7))
    state = agent.call(op="state")
    assert (state["recv"], state["keySchedule"]) == (10, "secure-relay-v3-directional")


@pytest.mark.parametrize("where", ["body", "tag", "nonce prefix", "nonce counter"])
def test_a_flipped_bit_is_refused(mac, where):
    agent, ipad = mac(), IpadCodec()
    envelope = ipad.seal("hello")
    nonce, body = bytearray(unb64(envelope["nonce"])), bytearray(unb64(envelope["body"]))
    target, index = {"body": (body, 0), "tag": (body, -1), "nonce prefix": (nonce, 0),
                     "nonce counter": (nonce, -1)}[where]
    target[index] ^= 0x01
    with pytest.raises(RuntimeError, match="^message authentication failed$"):
        agent.open({**envelope, "nonce": b64(bytes(nonce)), "body": b64(bytes(body))})
    assert agent.open(envelope)["plaintext"] == "hello"  # the failure changed nothing


def test_keys_are_bound_to_token_context_and_direction(mac):
    agent = mac()
    for other in (IpadCodec(token=TOKEN + "x"), IpadCodec(context="relay:other")):
        with pytest.raises(RuntimeError, match="message authentication failed"):
            agent.open(other.seal("hello"))
    # Two "mac" ends cannot read each other.
    with pytest.raises(RuntimeError, match="message authentication failed"):
        mac().open(agent.seal("hello"))


def test_legacy_shared_key_both_ways(mac):
    legacy_ipad = IpadCodec(legacy=True)
    envelope = mac(role="").seal("old client")
    assert envelope["type"] == "secure"
    assert legacy_ipad.open(envelope) == "old client"
    # A "secure" envelope opens in the directional codec with the shared key.
    assert mac().open(legacy_ipad.seal("from an old client"))["plaintext"] == "from an old client"


def test_restarted_ipad_recovers_but_nothing_replays(mac):
    agent = mac()
    first_run = IpadCodec()
    old = [first_run.seal(f"run1 #{i}") for i in range(4)]
    for envelope in old:
        agent.open(envelope)

    restarted = IpadCodec()
    start = restarted.seal("run2 #0")
    with pytest.raises(RuntimeError, match="^replayed secure envelope$"):
        agent.open(start)
    assert agent.open(start, recover=True) == {"plaintext": "run2 #0", "recovered": True}
    # The earlier run's envelopes lie inside the new window but were seen before.
    for envelope in old:
        with pytest.raises(RuntimeError, match="^replayed secure envelope$"):
            agent.open(envelope, recover=True)
    assert agent.open(restarted.seal("run2 #1"), recover=True)["recovered"] is False
    # Recovery needs counter 0: a later counter of yet another run below the window is refused.
    with pytest.raises(RuntimeError, match="^replayed secure envelope$"):
        agent.open(IpadCodec().seal("x", counter=1), recover=True)


def test_send_counter_survives_a_restart_and_a_recovery(mac):
    agent = mac()
    for i in range(3):
        agent.seal(f"m{i}")
    state = agent.call(op="state")
    assert state["send"] == 3
    reopened = mac(state=state)
    ipad = IpadCodec()
    envelope = reopened.seal("after restart")
    assert int.from_bytes(unb64(envelope["nonce"])[4:], "big") == 3
    assert ipad.open(envelope) == "after restart"
    reopened.open(IpadCodec().seal("start", counter=0), recover=True)
    envelope = reopened.seal("after recovery")
    assert int.from_bytes(unb64(envelope["nonce"])[4:], "big") == 4


def test_state_line_keeps_the_older_fields_first(mac):
    agent = mac()
    agent.open(IpadCodec().seal("hello"))
    line = agent.raw(op="state").strip()
    assert line.startswith('{"send":0,"recv":1,"keySchedule":"secure-relay-v3-directional",')
    nonces = unb64(json.loads(line)["acceptedFirstNonces"])
    assert len(nonces) == 12 and int.from_bytes(nonces[4:], "big") == 0


def test_key_shares(mac):
    agent = mac()
    point = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        Encoding.X962, PublicFormat.UncompressedPoint)
    assert agent.call(op="keyShare", share=b64(point)) == {}
    assert agent.seal("still v3")["type"] == "secure3"
    off_curve = point[:-1] + bytes([point[-1] ^ 1])
    compressed = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
        Encoding.X962, PublicFormat.CompressedPoint)
    for bad in (off_curve, compressed, b"\x00", point[:-1]):
        with pytest.raises(RuntimeError, match="^invalid P-256 public key$"):
            agent.call(op="keyShare", share=b64(bad))
    with pytest.raises(RuntimeError, match="^illegal base64 data at input byte 4$"):
        agent.call(op="keyShare", share="abcd+efg")

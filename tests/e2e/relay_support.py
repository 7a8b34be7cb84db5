"""A stand-in for the outside relay service, and the iPad's end of a relay session.

The relay is a websockets server in the test's own event loop: it records each handshake,
can refuse it with any status, and hands every agent connection to the test, which then
plays both the relay (forwarding, replaying, dropping, closing) and the iPad (sealing with
its own codec from test_relay_codec_interop, written from the protocol's description).
"""

import asyncio
import collections
import http
import json

import websockets
from websockets.datastructures import Headers

from test_relay_codec_interop import IpadCodec
from ws_support import NetworkAgent

HOST_TOKEN = "host-secret"
RELAY_TOKEN = "relay-secret"
SESSION = "sess/1"


class RelayConnection:
    """One agent connection as the relay sees it."""

    def __init__(self, ws, path, headers):
        self.ws = ws
        self.path = path
        self.headers = headers
        self.inbox = asyncio.Queue()
        self.ended = asyncio.Event()

    async def pump(self):
        try:
            async for message in self.ws:
                await self.inbox.put(message)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.ended.set()
            await self.inbox.put(None)

    async def recv_text(self, timeout=10):
        return await asyncio.wait_for(self.inbox.get(), timeout)

    async def recv(self, timeout=10):
        """The next message as JSON; None once the connection has ended."""
        text = await self.recv_text(timeout)
        return None if text is None else json.loads(text)

    async def send(self, message):
        await self.ws.send(message if isinstance(message, str) else json.dumps(message))

    async def close(self):
        await self.ws.close()

    def drop(self):
        """Ends the TCP connection without a WebSocket close."""
        self.ws.transport.abort()


class TestRelay:
    __test__ = False

    def __init__(self, refuse_with=None, ssl=None):
        self.refuse_with = refuse_with
        self.ssl = ssl
        self.handshakes = []  # (time, path, headers)
        self.connections = asyncio.Queue()
        self.server = None

    async def __aenter__(self):
        self.server = await websockets.serve(self._handle, "127.0.0.1", 0, max_size=None,
                                             ping_interval=None, ssl=self.ssl,
                                             process_request=self._process_request)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    def url(self, path="/relay/v2", host="127.0.0.1"):
        return f"{'wss' if self.ssl else 'ws'}://{host}:{self.port}{path}"

    async def _process_request(self, path, headers):
        self.handshakes.append((asyncio.get_running_loop().time(), path, headers))
        if self.refuse_with:
            return http.HTTPStatus(self.refuse_with), Headers(), b"refused\n"
        return None

    async def _handle(self, ws, path):
        conn = RelayConnection(ws, path, ws.request_headers)
        await self.connections.put(conn)
        await conn.pump()

    async def next_connection(self, timeout=15):
        return await asyncio.wait_for(self.connections.get(), timeout)


class Ipad:
    """The iPad's end: seals requests into data frames, opens the agent's frames."""

    def __init__(self, token=HOST_TOKEN, session=SESSION):
        self.session = session
        self.codec = IpadCodec(token=token, context="relay:" + session)
        self.seq = collections.defaultdict(int)
        self.ids = 0

    def request(self, operation, payload=None, request_id=None):
        if request_id is None:
            self.ids += 1
            request_id = f"r{self.ids}"
        env = {"type": "request", "requestId": request_id, "operation": operation}
        if payload is not None:
            env["payload"] = payload
        return request_id, json.dumps(env)

    def frame(self, plaintext, stream="control", seq=None, **extra):
        if seq is None:
            self.seq[stream] += 1
            seq = self.seq[stream]
        frame = {"version": 2, "sessionId": self.session, "role": "ipad", "type": "data",
                 "body": self.codec.seal(plaintext)}
        if stream is not None:
            frame["stream"] = stream
        if seq:
            frame["seq"] = seq
        frame.update(extra)
        return frame

    def open(self, envelope):
        return json.loads(self.codec.open(envelope))


class AgentFrames:
    """What the agent sent on one connection, sorted as it arrives: acknowledgements, answers by
    request id, events, and every data frame with its stream and number."""

    def __init__(self, conn, ipad, version=2):
        self.conn, self.ipad, self.version = conn, ipad, version
        self.acks = []
        self.answers = {}
        self.events = []
        self.data = []  # (stream, seq, message)
        self.others = []

    async def pump_until(self, predicate, timeout=15):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not predicate():
            remaining = deadline - loop.time()
            assert remaining > 0, "timed out waiting for the agent"
            frame = await self.conn.recv(remaining)
            if frame is None:
                raise ConnectionError("relay connection ended")
            self.take(frame)

    def take(self, frame):
        if self.version == 1:
            return self._message(None, None, self.ipad.open(frame))
        if frame["type"] == "ack":
            self.acks.append(frame)
        elif frame["type"] == "data":
            self._message(frame["stream"], frame["seq"], self.ipad.open(frame["body"]))
        else:
            self.others.append(frame)

    def _message(self, stream, seq, message):
        self.data.append((stream, seq, message))
        if message.get("type") == "response":
            assert message["requestId"] not in self.answers, f"answered twice: {message}"
            self.answers[message["requestId"]] = message
        else:
            self.events.append(message)

    async def answer(self, request_id, timeout=15):
        await self.pump_until(lambda: request_id in self.answers, timeout)
        return self.answers[request_id]

    def last_ack(self, stream="control"):
        acks = [f["ack"] for f in self.acks if f.get("stream") == stream]
        return acks[-1][stream] if acks else None


def start_agent(agent_env, workspace, relay_url, session=SESSION, extra=(), **env):
    """The agent as the README's run command starts it (serving one folder, printing its QR
    code), on an ephemeral port, with the relay flags and the relay token in the environment."""
    env = agent_env(VANTREL_RELAY_TOKEN=RELAY_TOKEN, **env)
    return NetworkAgent(workspace, token=HOST_TOKEN,
                        extra_args=["--print-qr", "--relay-url", relay_url, "--relay-session",
                                    session, *extra],
                        env=env)


def tls_files(folder, names):
    """A certificate authority and a server certificate for `names` (DNS names or IP
    addresses) signed by it; returns (CA file, certificate file, key file)."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    def name(text):
        return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(name("test relay CA")).issuer_name(name("test relay CA"))
          .public_key(ca_key.public_key()).serial_number(1)
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    alt = []
    for n in names:
        try:
            alt.append(x509.IPAddress(ipaddress.ip_address(n)))
        except ValueError:
            alt.append(x509.DNSName(n))
    cert = (x509.CertificateBuilder().subject_name(name(names[0])).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(2)
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = [folder / "ca.pem", folder / "cert.pem", folder / "key.pem"]
    paths[0].write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    paths[1].write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    paths[2].write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return paths

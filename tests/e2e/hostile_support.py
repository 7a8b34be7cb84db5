"""Clients that misbehave on purpose, on plain sockets so that every byte read and written is under
the test's control, and a way to see from outside whether the agent still holds a connection."""
import base64
import json
import os
import socket
import struct
import time


def upgrade_request(port, token):
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [
        "GET /ws HTTP/1.1",
        f"Host: 127.0.0.1:{port}",
        "Upgrade: websocket",
        "Connection: Upgrade",
        f"Sec-WebSocket-Key: {key}",
        "Sec-WebSocket-Version: 13",
    ]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def text_frame(text):
    """One masked, unfragmented client text frame."""
    payload = text.encode()
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


def request_frame(operation, payload=None, request_id="1"):
    env = {"type": "request", "requestId": request_id, "operation": operation}
    if payload is not None:
        env["payload"] = payload
    return text_frame(json.dumps(env))


class RawClient:
    """A WebSocket client on a bare socket. `receive_buffer` shrinks the socket's receive buffer
    before connecting, so that a client that does not read stalls the agent's writes quickly."""

    def __init__(self, port, token, receive_buffer=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", port))
        self.local_port = self.sock.getsockname()[1]
        self.sock.sendall(upgrade_request(port, token))
        # Read the handshake answer a byte at a time: nothing after it may be taken off the wire.
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            byte = self.sock.recv(1)
            if not byte:
                raise ConnectionError("closed during the handshake: " + head.decode(errors="replace"))
            head += byte
        if not head.startswith(b"HTTP/1.1 101"):
            raise ConnectionError("upgrade refused: " + head.decode(errors="replace"))

    def send(self, operation, payload=None, request_id="1"):
        self.sock.sendall(request_frame(operation, payload, request_id))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def _socket_inodes(pid):
    inodes = set()
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def _tcp_rows(pid):
    for table in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local_port = int(fields[1].rsplit(":", 1)[1], 16)
                    remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                    yield local_port, remote_port, int(fields[9])
        except FileNotFoundError:
            continue


def agent_holds(pid, agent_port, client_ports):
    """Of `client_ports` (local ports of connections to the agent), those whose agent-side socket
    is still open in the agent. A socket the agent closed may linger in the kernel until its
    unsent bytes are given up, but it no longer belongs to the process."""
    inodes = _socket_inodes(pid)
    wanted = set(client_ports)
    return {remote for local, remote, inode in _tcp_rows(pid)
            if local == agent_port and remote in wanted and inode in inodes}


def wait_until_dropped(pid, agent_port, client_ports, timeout):
    """Seconds until the agent held none of `client_ports`, or None when it still did after
    `timeout` seconds."""
    started = time.monotonic()
    while time.monotonic() - started < timeout:
        if not agent_holds(pid, agent_port, client_ports):
            return time.monotonic() - started
        time.sleep(0.1)
    return None


def wait_all_closed(sel, timeout, since=None):
    """Reads every connection registered in the selector `sel` until the agent closes it, for
    up to `timeout` seconds, then closes whatever is left. Returns the seconds from `since`
    (default: this call) until the agent had closed every one, or None if some stayed open."""
    started = time.monotonic()
    since = started if since is None else since
    while sel.get_map() and time.monotonic() - started < timeout:
        for key, _ in sel.select(0.5):
            try:
                data = key.fileobj.recv(4096)
            except (ConnectionResetError, BlockingIOError):
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
    left = list(sel.get_map().values())
    for key in left:
        key.fileobj.close()
    return None if left else time.monotonic() - since

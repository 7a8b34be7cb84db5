"""A stand-in for the Codex desktop app's side of its IPC socket: frames of a 4-byte
little-endian length and one JSON object; it answers initialize with a client id, answers the
follower's requests (with a result, with an error, or not at all), sends discovery requests and
thread state broadcasts, and can write raw bytes or close the connection."""
import json
import os
import queue
import socket
import struct
import threading


def frame(obj):
    body = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
    return struct.pack("<I", len(body)) + body


class FakeCodexDesktop:
    def __init__(self, tmpdir, folder_mode=0o700):
        folder = os.path.join(str(tmpdir), "codex-ipc")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, folder_mode)
        self.path = os.path.join(folder, f"ipc-{os.getuid()}.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(8)
        self.received = queue.Queue()
        self.reply_mode = "ok"  # "ok", "error" or "silent" for requests other than initialize
        self.conn = None
        self.connections = 0
        self.connected = threading.Event()
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with self.lock:
                self.conn = conn
                self.connections += 1
            self.connected.set()
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        buf = b""
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                self.received.put(None)  # the connection ended
                return
            buf += data
            while len(buf) >= 4:
                (n,) = struct.unpack("<I", buf[:4])
                if len(buf) < 4 + n:
                    break
                msg = json.loads(buf[4:4 + n])
                buf = buf[4 + n:]
                self._answer(conn, msg)
                self.received.put(msg)

    def _answer(self, conn, msg):
        if msg.get("type") != "request":
            return
        method = msg.get("method")
        if method == "initialize":
            self.send({"type": "response", "requestId": msg["requestId"], "method": "initialize",
                       "resultType": "success", "result": {"clientId": "desktop-client-7"}}, conn)
        elif self.reply_mode == "ok":
            self.send({"type": "response", "requestId": msg["requestId"], "method": method,
                       "resultType": "success", "result": {}}, conn)
        elif self.reply_mode == "error":
            self.send({"type": "response", "requestId": msg["requestId"], "method": method,
                       "resultType": "error", "error": "the desktop refused"}, conn)

    def send(self, obj, conn=None):
        self.send_raw(frame(obj), conn)

    def send_raw(self, data, conn=None):
        with self.lock:
            conn = conn or self.conn
        conn.sendall(data)

    def next_message(self, timeout=10, where=lambda m: True):
        """The next received envelope satisfying `where` (None when a connection ended)."""
        while True:
            msg = self.received.get(timeout=timeout)
            if msg is None or where(msg):
                return msg

    def broadcast_change(self, thread_id, change):
        self.send({"type": "broadcast", "method": "thread-stream-state-changed",
                   "params": {"conversationId": thread_id, "change": change}})

    def close_connection(self):
        with self.lock:
            conn, self.conn = self.conn, None
        self.connected.clear()
        if conn:
            conn.shutdown(socket.SHUT_RDWR)
            conn.close()

    def close(self):
        self.close_connection()
        self.server.close()

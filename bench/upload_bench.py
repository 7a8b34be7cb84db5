#!/usr/bin/python3
"""Attachment upload throughput: a 10 MiB file sent to the agent in 512 KiB Base64 chunks over a
loopback WebSocket (start, 20 chunks each waiting for its answer, finish with the SHA-256
check), against a plain loop that writes the same bytes in the same pieces (open for appending,
write, close) and then hashes the file, measured in the same run. Rounds alternate between the
two; the medians are compared. Goal: the agent reaches at least 0.5 of the plain loop's rate.

    WENDLOFT_AGENT=build-release/agent/wendloft-agent bench/upload_bench.py [--rounds 7]
"""

import argparse
import base64
import hashlib
import json
import os
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import time

from bench_agent import NetworkAgent, default_agent

SIZE = 10 * 1024 * 1024
CHUNK = 512 * 1024
GOAL = 0.5


class RawWebSocket:
    """A minimal blocking WebSocket client for loopback measurements. Every frame is built
    before the clock starts and masked with the all-zero key (allowed: the server must accept
    any key), so the client's own encoding stays out of the agent's time."""

    def __init__(self, address, token):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                           "Authorization: Bearer %s\r\n\r\n" % (address, key, token)).encode())
        self.pending = b""
        while b"\r\n\r\n" not in self.pending:
            more = self.sock.recv(65536)
            if not more:
                raise RuntimeError("upgrade refused")
            self.pending += more
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("upgrade refused: %r" % head[:200])

    @staticmethod
    def frame(text):
        """A masked text frame; returns the frame and where its payload starts."""
        payload = text.encode()
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        head += b"\0\0\0\0"
        return bytearray(head + payload), len(head)

    def _take(self, n):
        while len(self.pending) < n:
            more = self.sock.recv(1 << 20)
            if not more:
                raise RuntimeError("agent closed the connection")
            self.pending += more
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def read_text(self):
        b1, b2 = self._take(2)
        n = b2 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._take(8))[0]
        return self._take(n).decode()

    def call(self, frame):
        self.sock.sendall(frame)
        answer = json.loads(self.read_text())
        if not answer.get("ok"):
            raise RuntimeError("request failed: %s" % answer.get("error"))
        return answer["payload"]

    def close(self):
        self.sock.close()


ID_PLACEHOLDER = "0" * 19 + "-" + "0" * 16  # the length of every upload ID until the year 2286


def request_frame(request_id, operation, payload):
    text = json.dumps({"type": "request", "requestId": request_id, "operation": operation, "payload": payload})
    frame, start = RawWebSocket.frame(text)
    where = text.encode().find(ID_PLACEHOLDER.encode())
    return frame, (start + where if where >= 0 else -1)


def prepare(data, digest):
    """Every frame of one upload, with the place of the upload ID in each."""
    start = request_frame("s", "attachment/upload/start", {
        "threadId": "bench", "filename": "payload.bin", "contentType": "application/octet-stream",
        "byteCount": len(data), "sha256": digest})
    chunks = [request_frame("c%d" % offset, "attachment/upload/chunk", {
        "uploadId": ID_PLACEHOLDER, "offset": offset,
        "data": base64.b64encode(data[offset:offset + CHUNK]).decode("ascii")})
        for offset in range(0, len(data), CHUNK)]
    finish = request_frame("f", "attachment/upload/finish", {"uploadId": ID_PLACEHOLDER})
    return start, chunks, finish


def agent_upload(conn, frames, size, digest):
    """One whole upload from prepared frames; returns its wall time in seconds."""
    (start_frame, _), chunks, finish = frames
    begin = time.perf_counter()
    upload_id = conn.call(start_frame)["uploadId"].encode()
    if len(upload_id) != len(ID_PLACEHOLDER):
        raise RuntimeError("unexpected upload ID %r" % upload_id)
    for frame, at in chunks:
        frame[at:at + len(upload_id)] = upload_id
        conn.call(frame)
    finish_frame, at = finish
    finish_frame[at:at + len(upload_id)] = upload_id
    done = conn.call(finish_frame)
    elapsed = time.perf_counter() - begin
    if done["sha256"] != digest or os.path.getsize(done["path"]) != size:
        raise RuntimeError("upload came out wrong")
    shutil.rmtree(os.path.dirname(done["path"]))
    return elapsed


def plain_upload(folder, data, digest):
    """The same bytes written in the same pieces, then hashed from the file."""
    path = os.path.join(folder, "plain.bin")
    start = time.perf_counter()
    for offset in range(0, len(data), CHUNK):
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        os.write(fd, data[offset:offset + CHUNK])
        os.close(fd)
    with open(path, "rb") as f:
        ok = hashlib.sha256(f.read()).hexdigest() == digest
    elapsed = time.perf_counter() - start
    os.remove(path)
    if not ok:
        raise RuntimeError("plain loop came out wrong")
    return elapsed


def process_cpu_seconds(pid):
    """User plus system time of a process so far (Linux)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run(agent_path, rounds):
    home = tempfile.mkdtemp(prefix="wl-upload-bench-")
    data = os.urandom(SIZE)
    digest = hashlib.sha256(data).hexdigest()
    frames = prepare(data, digest)
    agent = NetworkAgent(agent_path, home, env=dict(os.environ, HOME=home))
    agent_times, plain_times = [], []
    agent_cpu = plain_cpu = 0.0
    try:
        conn = RawWebSocket(agent.address, "bench")
        agent_upload(conn, frames, SIZE, digest)  # warm-up
        plain_upload(home, data, digest)
        for _ in range(rounds):
            before = process_cpu_seconds(agent.proc.pid)
            agent_times.append(agent_upload(conn, frames, SIZE, digest))
            agent_cpu += process_cpu_seconds(agent.proc.pid) - before
            before = time.process_time()
            plain_times.append(plain_upload(home, data, digest))
            plain_cpu += time.process_time() - before
        conn.close()
    finally:
        agent.close()
        shutil.rmtree(home, ignore_errors=True)
    return agent_times, plain_times, agent_cpu / rounds, plain_cpu / rounds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--agent", default=default_agent())
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    agent_times, plain_times, agent_cpu, plain_cpu = run(args.agent, args.rounds)
    mib = SIZE / (1024 * 1024)
    agent_rate = mib / statistics.median(agent_times)
    plain_rate = mib / statistics.median(plain_times)
    ratio = agent_rate / plain_rate
    print("%-44s %10s %10s" % ("10 MiB in 512 KiB chunks", "median ms", "MiB/s"))
    print("%-44s %10.1f %10.1f" % ("agent over a loopback WebSocket", statistics.median(agent_times) * 1000, agent_rate))
    print("%-44s %10.1f %10.1f" % ("plain loop: append per chunk, then SHA-256", statistics.median(plain_times) * 1000, plain_rate))
    print("CPU per upload: agent %.1f ms, plain loop %.1f ms, ratio %.2f" % (agent_cpu * 1000, plain_cpu * 1000, plain_cpu / agent_cpu))
    print("ratio %.2f (goal >= %.1f); agent rounds %s ms" % (ratio, GOAL, " ".join("%.0f" % (t * 1000) for t in agent_times)))
    return 0 if ratio >= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())

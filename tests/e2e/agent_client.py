"""A small protocol client for end-to-end tests, written independently of the agent's code.

The client speaks envelopes over any transport that carries one JSON value per message:
`StdioTransport` runs the built agent with --stdio; a WebSocket transport only needs the same
three methods (write_message, read_message, close). Every read has a time limit, so an agent
that hangs fails the test instead of hanging it.
"""

import itertools
import json
import os
import queue
import re
import subprocess
import threading
import time

# Marks a payload that is left out of the envelope entirely (as opposed to JSON null).
ABSENT = object()

DEFAULT_TIMEOUT = float(os.environ.get("WENDLOFT_E2E_TIMEOUT", "20"))

# "2024/05/01 09:30:00 message": the agent's log line prefix.
LOG_LINE_RE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (?P<text>.*)$")


class AgentTimeout(AssertionError):
    """The agent did not answer in time."""


class AgentClosed(AssertionError):
    """The agent closed its output while an answer was awaited."""


class AgentRequestFailed(AssertionError):
    """A request that was expected to succeed was answered with an error."""

    def __init__(self, response):
        super().__init__(f"request failed: {response.get('error')}")
        self.response = response


class StdioTransport:
    """The agent as a child process serving the protocol on its standard input and output."""

    def __init__(self, argv, env=None, cwd=None):
        self.argv = list(argv)
        self.proc = subprocess.Popen(
            self.argv,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            cwd=cwd,
        )
        self._lines = queue.Queue()
        self._stderr = bytearray()
        self._stderr_lock = threading.Lock()
        self._out_thread = threading.Thread(target=self._pump_stdout, daemon=True)
        self._err_thread = threading.Thread(target=self._pump_stderr, daemon=True)
        self._out_thread.start()
        self._err_thread.start()

    def _pump_stdout(self):
        for line in iter(self.proc.stdout.readline, b""):
            self._lines.put(line)
        self._lines.put(None)  # end of output

    def _pump_stderr(self):
        for chunk in iter(lambda: self.proc.stderr.read1(4096), b""):
            with self._stderr_lock:
                self._stderr.extend(chunk)

    # --- the transport interface -------------------------------------------------------------

    def write_message(self, text):
        self.write_raw(text.encode("utf-8") + b"\n")

    def read_message(self, timeout=DEFAULT_TIMEOUT):
        """The next line the agent wrote, without its line feed."""
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AgentTimeout(
                f"no answer from the agent within {timeout}s; stderr:\n{self.stderr_text()}"
            ) from None
        if line is None:
            self._lines.put(None)  # keep reporting the end
            raise AgentClosed(
                f"agent closed its output (status {self.proc.poll()}); stderr:\n{self.stderr_text()}"
            )
        assert line.endswith(b"\n"), f"answer line not terminated: {line[:200]!r}"
        return line[:-1].decode("utf-8")

    def close(self):
        """Ends the input and waits for the agent; kills it if it does not stop."""
        self.close_input()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._out_thread.join(timeout=5)
        self._err_thread.join(timeout=5)

    # --- stdio-specific ----------------------------------------------------------------------

    def write_raw(self, data):
        """Writes bytes exactly as given, in one write call, flushed."""
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            self.proc.wait(timeout=DEFAULT_TIMEOUT)
            raise AgentClosed(
                f"agent closed its input (status {self.proc.poll()}); stderr:\n{self.stderr_text()}"
            ) from None

    def close_input(self):
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Closes the input and returns the exit status; fails if the agent does not stop."""
        self.close_input()
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AgentTimeout(f"agent did not exit within {timeout}s after its input ended")
        self._out_thread.join(timeout=5)
        self._err_thread.join(timeout=5)
        return status

    def remaining_lines(self, timeout=DEFAULT_TIMEOUT):
        """Every line still to come until the agent closes its output."""
        out = []
        while True:
            try:
                out.append(self.read_message(timeout))
            except AgentClosed:
                return out

    def stderr_text(self):
        with self._stderr_lock:
            return self._stderr.decode("utf-8", "replace")


class AgentClient:
    """Sends envelopes and reads answers. Event envelopes that arrive while an answer is
    awaited are kept in `events` in arrival order."""

    def __init__(self, transport, timeout=DEFAULT_TIMEOUT):
        self.transport = transport
        self.timeout = timeout
        self.events = []
        self.last_raw = None  # the text of the last answer read, for checks on the bytes
        self._ids = itertools.count(1)

    def next_request_id(self):
        return f"r{next(self._ids)}"

    def send_envelope(self, envelope):
        """Writes one envelope (a dict, or text written as it stands) and returns the answer."""
        text = envelope if isinstance(envelope, str) else json.dumps(envelope)
        self.transport.write_message(text)
        return self.read_response()

    def read_response(self, timeout=None):
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while True:
            remaining = max(0.0, deadline - time.monotonic())
            raw = self.transport.read_message(remaining)
            message = json.loads(raw)
            if isinstance(message, dict) and message.get("type") == "response":
                self.last_raw = raw
                return message
            self.events.append(message)

    def send(self, operation, payload=ABSENT, *, request_id=None, message_type="request"):
        """One request; returns the whole response envelope (ok true or false)."""
        envelope = {"type": message_type, "requestId": request_id or self.next_request_id()}
        if operation is not None:
            envelope["operation"] = operation
        if payload is not ABSENT:
            envelope["payload"] = payload
        response = self.send_envelope(envelope)
        assert response.get("requestId") == envelope["requestId"], response
        return response

    def call(self, operation, payload=ABSENT):
        """One request that must succeed; returns its payload."""
        response = self.send(operation, payload)
        if response.get("ok") is not True:
            raise AgentRequestFailed(response)
        return response["payload"]

    def error(self, operation, payload=ABSENT):
        """One request that must fail; returns its error object."""
        response = self.send(operation, payload)
        assert response.get("ok") is False, f"expected an error, got {response}"
        assert "payload" not in response, response
        return response["error"]

    def hello(self, payload=ABSENT, request_id=None):
        envelope = {"type": "clientHello", "requestId": request_id or self.next_request_id()}
        if payload is not ABSENT:
            envelope["payload"] = payload
        return self.send_envelope(envelope)

    def close(self):
        self.transport.close()

"""A short soak: sessions side by side, each keeping sixteen mixed requests in flight with a
printing terminal and a watch, every answer exactly once and in order, and no descriptor left
behind afterwards. (tools/soak.py runs the long one and also checks resident memory, which a
sanitizer build cannot show.)"""
import asyncio

from soak_support import fd_count, prepare_workspace, soak, wait_for_idle
from ws_support import NetworkAgent

SESSIONS = 8


def test_mixed_requests_in_flight_are_answered_once_in_order_and_leave_nothing(tmp_path):
    ws = tmp_path / "ws"
    ws.mkdir()
    prepare_workspace(str(ws), SESSIONS)
    agent = NetworkAgent(ws)
    try:
        # A first round builds what the agent keeps for its life (the file watcher, threads'
        # allocator arenas); the idle level is taken after it.
        warm = asyncio.run(soak(agent.port, agent.token, SESSIONS, 16, 1))
        assert [f for s in warm for f in s.faults] == []
        idle = wait_for_idle(agent.pid(), fd_count(agent.pid()))

        sessions = asyncio.run(soak(agent.port, agent.token, SESSIONS, 16, 10))
        assert [f for s in sessions for f in s.faults] == []
        assert all(s.answered > 16 for s in sessions), [s.answered for s in sessions]
        assert wait_for_idle(agent.pid(), idle) <= idle
    finally:
        agent.close()

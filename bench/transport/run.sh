#!/usr/bin/env bash
# Transport benchmark: builds the agent and the benchmark tools (Release), installs the Node
# baseline's package when missing, starts the agent, the bare Beast echo server and the Node
# `ws` echo server on ephemeral loopback ports, measures all three in one run and prints the
# table. Arguments are passed to the load client (e.g. --seconds 5 --threads 2).
#
# Environment: BUILD_DIR (default build-bench-rel at the top of the tree),
#              WENDLOFT_AGENT (an already built agent; skips building it).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${BUILD_DIR:-$root/build-bench-rel}"
tools="$build/transport-standalone"

log() { echo "run.sh: $*" >&2; }

# --- build ------------------------------------------------------------------------------------
agent="${WENDLOFT_AGENT:-}"
if [[ -z "$agent" ]]; then
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDLOFT_BUILD_TESTS=OFF >/dev/null
  elif ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt"; then
    log "$build is not a Release build; set BUILD_DIR to another folder"
    exit 2
  fi
  ninja -C "$build" -j2 wendloft-agent >&2
  agent="$build/agent/wendloft-agent"
fi
# The tools are configured on their own so that they build whether or not bench/ is part of the
# tree's build.
if [[ ! -f "$tools/CMakeCache.txt" ]]; then
  cmake -S "$here" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
ninja -C "$tools" -j2 >&2

if [[ ! -f "$here/node_modules/ws/package.json" ]]; then
  log "installing the Node baseline's package"
  (cd "$here" && npm ci --no-audit --no-fund >&2)
fi

# --- servers ----------------------------------------------------------------------------------
work="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A 64 KiB text file for openFile: plain lines of ASCII, so its JSON answer is barely larger.
mkdir -p "$work/workspace"
for ((i = 0; i < 1024; ++i)); do printf '%063d\n' "$i"; done >"$work/workspace/big.txt"

# Starts a server (its stdout in $work/NAME.out) and sets `url` and `pid` once it has printed its
# WebSocket endpoint; gives up after 20 seconds.
start() {
  local name="$1"
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  pids+=("$pid")
  for ((i = 0; i < 200; ++i)); do
    url="$(sed -n 's/^WebSocket endpoint: \(ws:\/\/.*\)$/\1/p' "$work/$name.out" | head -n1)"
    if [[ -n "$url" ]]; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  log "$name did not start:"
  cat "$work/$name.err" >&2
  exit 1
}

start agent "$agent" --addr 127.0.0.1:0 --insecure-no-auth --workspace "$work/workspace"
agent_url="$url" agent_pid="$pid"
start echo "$tools/wendloft-echo-server" --addr 127.0.0.1:0 --threads 2 --lifetime 900
echo_url="$url" echo_pid="$pid"
start node node "$here/echo_server.mjs" --addr 127.0.0.1:0 --lifetime 900
node_url="$url" node_pid="$pid"
log "agent $agent_url (pid $agent_pid), echo $echo_url, node $node_url"

# --- measure ----------------------------------------------------------------------------------
echo "transport benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
"$tools/wendloft-transport-load" \
  --agent "$agent_url" --agent-pid "$agent_pid" \
  --echo "$echo_url" --echo-pid "$echo_pid" \
  --node "$node_url" --node-pid "$node_pid" \
  --workspace-id ws_1 --big-path big.txt --big-bytes 65536 "$@"

#!/usr/bin/python3
"""Search benchmark: the agent's `search` against the tools run directly on the same tree.

Generates (once, then reuses) a source tree of 20,000 files and about 200 MB under /tmp, then
times, as medians of several runs with warm caches:
  - the agent's search with rg on its PATH against `rg` run directly with the same options;
  - the agent's built-in walker (the agent started with a PATH that has no rg) against
    `grep -rn` with the same pattern.
The query is rare, so both sides read the whole tree.

usage: bench/search_bench.py [--agent PATH] [--tree DIR] [--runs N]
"""

import argparse
import os
import random
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_agent import StdioAgent, default_agent, median_seconds, report, run_quiet  # noqa: E402

FILES = 20_000
TOTAL_BYTES = 200 * 1000 * 1000
QUERY = "needle_token"
MARKER = ".wl-bench-complete"

WORDS = ("const let return function value index count result buffer parse write read "
         "error handle status config client server request response stream table").split()


def generate(tree):
    if os.path.exists(os.path.join(tree, MARKER)):
        return
    shutil.rmtree(tree, ignore_errors=True)
    rng = random.Random(1234)
    lines = []
    for _ in range(4000):
        words = rng.choices(WORDS, k=rng.randint(3, 12))
        lines.append("    " * rng.randint(0, 3) + " ".join(words) + ";\n")
    per_file = TOTAL_BYTES // FILES
    for i in range(FILES):
        folder = os.path.join(tree, "pkg%03d" % (i % 200), "mod%02d" % (i // 200 % 10))
        os.makedirs(folder, exist_ok=True)
        parts, size = [], 0
        start = rng.randrange(len(lines))
        k = start
        while size < per_file:
            line = lines[k % len(lines)]
            parts.append(line)
            size += len(line)
            k += 7
        if i % 997 == 0:  # about 20 matching lines in the whole tree
            parts.insert(len(parts) // 2, "// %s appears here\n" % QUERY)
        with open(os.path.join(folder, "file%05d.js" % i), "w") as f:
            f.write("".join(parts))
    open(os.path.join(tree, MARKER), "w").close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", default=default_agent())
    ap.add_argument("--tree", default="/tmp/wl-search-bench")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    rg = shutil.which("rg")
    if rg is None:
        sys.exit("rg is not installed")
    generate(args.tree)

    payload = {"workspaceId": "ws_1", "query": QUERY, "path": "", "limit": 250}
    with_rg = StdioAgent(args.agent, args.tree)
    no_rg_env = dict(os.environ, PATH="/nonexistent")
    walker = StdioAgent(args.agent, args.tree, env=no_rg_env)
    try:
        found_rg = len(with_rg.request("search", payload)["results"])
        found_walk = len(walker.request("search", payload)["results"])
        print("tree %s: %d files; matches: rg backend %d, built-in %d" %
              (args.tree, FILES, found_rg, found_walk))
        agent_rg = median_seconds(lambda: with_rg.request("search", payload), args.runs)
        direct_rg = median_seconds(lambda: run_quiet(
            [rg, "--json", "--line-number", "--column", "--color", "never", "--ignore-case",
             "--fixed-strings", "--regexp", QUERY, "--", "."], args.tree), args.runs)
        agent_walk = median_seconds(lambda: walker.request("search", payload), args.runs)
        direct_grep = median_seconds(lambda: run_quiet(
            ["grep", "-rn", "-i", "-F", "-e", QUERY, "."], args.tree), args.runs)
    finally:
        with_rg.close()
        walker.close()
    report([("search (rg backend)", agent_rg, "rg --json direct", direct_rg),
            ("search (built-in walker)", agent_walk, "grep -rn -i -F", direct_grep)])


if __name__ == "__main__":
    main()

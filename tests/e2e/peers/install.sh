#!/usr/bin/env bash
# Installs the real coding-agent tools the end-to-end tests drive, at exact versions (their
# protocols change between releases), into tests/e2e/peers/node_modules (not tracked). A tool
# whose pinned version is already there is left alone.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
codex_version="0.177.3"
claude_version="2.1.347"

# True when node_modules/<package> holds exactly the pinned version.
installed() {
  local marker="$here/node_modules/$1/package.json"
  [[ -f "$marker" ]] && grep -q "\"version\": \"$2\"" "$marker"
}

wanted=()
installed "@openai/codex" "$codex_version" || wanted+=("@openai/codex@$codex_version")
# Claude Code's install script swaps node_modules/.bin/claude from a stub that exits 126 for the
# native binary, so scripts must run (npm runs them unless told otherwise; force it on in case the
# user's npm configuration says ignore-scripts).
claude_works() { "$here/node_modules/.bin/claude" --version >/dev/null 2>&1; }
if ! installed "@anthropic-ai/claude-code" "$claude_version" || ! claude_works; then
  wanted+=("@anthropic-ai/claude-code@$claude_version")
fi
[[ ${#wanted[@]} -eq 0 ]] && exit 0

cd "$here"
[[ -f package.json ]] || echo '{"private": true}' > package.json
# Both pinned packages are named every time: npm would otherwise prune the one already there.
npm install --no-audit --no-fund --no-save --ignore-scripts=false \
  "@openai/codex@$codex_version" "@anthropic-ai/claude-code@$claude_version"

#!/usr/bin/env bash
# Installs the real coding-agent tools the end-to-end tests drive, at exact versions (their
# protocols change between releases), into tests/e2e/peers/node_modules (not tracked). Does
# nothing when the pinned version is already there.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
codex_version="0.177.3"
marker="$here/node_modules/@openai/codex/package.json"
if [[ -f "$marker" ]] && grep -q "\"version\": \"$codex_version\"" "$marker"; then
  exit 0
fi
cd "$here"
[[ -f package.json ]] || echo '{"private": true}' > package.json
npm install --no-audit --no-fund --no-save "@openai/codex@$codex_version"

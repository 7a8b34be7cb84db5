#!/usr/bin/env bash
# Installs the real language servers the end-to-end tests drive, at exact versions (their
# answers change between releases), into tests/e2e/peers/lsp/node_modules (not tracked). Their
# programs end up in tests/e2e/peers/lsp/node_modules/.bin. Nothing is done when every pinned
# version is there already. The versions are the newest that run on Node 20.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/lsp"
packages=(
  "pyright@1.1.414"
  "typescript-language-server@5.3.0"
  "typescript@5.9.3"
  "bash-language-server@5.8.1"
  "yaml-language-server@1.19.2"
  "vscode-langservers-extracted@4.10.0"
)

# True when node_modules/<package> holds exactly the pinned version.
installed() {
  local marker="$here/node_modules/${1%@*}/package.json"
  [[ -f "$marker" ]] && grep -q "\"version\": \"${1##*@}\"" "$marker"
}

missing=0
for p in "${packages[@]}"; do installed "$p" || missing=1; done
[[ $missing -eq 0 ]] && exit 0

mkdir -p "$here"
cd "$here"
[[ -f package.json ]] || echo '{"private": true}' > package.json
# Every pinned package is named every time: npm would otherwise prune the ones already there.
npm install --no-audit --no-fund --no-save "${packages[@]}"

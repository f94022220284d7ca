#!/usr/bin/env bash
# Prints the project's C++ sources, one path a line relative to the top of
# the repository: every .h and .cpp file git tracks, and the new ones not yet
# added that .gitignore does not exclude (so that a file is formatted before
# its first commit). Build directories are ignored, so generated sources never
# appear. Fails outside a git work tree.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "cpp-sources: $(pwd) is not a git work tree" >&2
  exit 1
fi
# --cached also lists files deleted from the work tree but not from the index.
git ls-files -z --cached --others --exclude-standard -- '*.h' '*.cpp' | sort -zu |
  while IFS= read -r -d '' path; do
    if [[ -f $path ]]; then
      printf '%s\n' "$path"
    fi
  done

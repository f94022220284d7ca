#!/usr/bin/env bash
# Usage: scripts/format.sh [--check]
#
# Formats the project's C++ sources (scripts/cpp-sources.sh lists them) with
# clang-format and the root .clang-format. Without arguments it rewrites them
# in place. With --check it changes nothing, lists the files that are not
# formatted and fails if there is one.
#
# The formatter is clang-format 14 (Debian's clang-format-14, installed when
# missing): another major version lays some code out differently, so `make
# format` on one machine and `make format-check` on another would disagree.
# CLANG_FORMAT names another binary, at that risk.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case ${1:-} in
  "") ;;
  --check) check=true ;;
  *)
    echo "usage: $0 [--check]" >&2
    exit 2
    ;;
esac

clang_format=${CLANG_FORMAT:-clang-format-14}
if [[ -z ${CLANG_FORMAT:-} ]] && ! command -v "$clang_format" >/dev/null; then
  bash scripts/install-deps.sh clang-format-14
fi
# A .clang-format it cannot read would otherwise show as every file unformatted.
"$clang_format" --style=file --dump-config >/dev/null

mapfile -t files < <(bash scripts/cpp-sources.sh)
if ((${#files[@]} == 0)); then
  echo "format: no C++ sources found" >&2
  exit 1
fi

if ! $check; then
  "$clang_format" -i --style=file "${files[@]}"
  echo "format: formatted ${#files[@]} files"
  exit 0
fi

unformatted=()
for file in "${files[@]}"; do
  if ! "$clang_format" --dry-run --Werror --style=file "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done
if ((${#unformatted[@]} > 0)); then
  echo "format-check: ${#unformatted[@]} of ${#files[@]} files are not formatted (run \`make format\`):"
  printf '  %s\n' "${unformatted[@]}"
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"

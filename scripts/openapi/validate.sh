#!/usr/bin/env bash
# Validates an OpenAPI document (docs/openapi.yaml by default) against the
# OpenAPI 3.1 schema with @seriousme/openapi-schema-validator, the version
# pinned in package-lock.json beside this script. The validator is installed
# with `npm ci` into WORK_DIR (the build tree), once per lockfile: later runs
# use it as it is, and npm's own cache serves a reinstall without the network.
#
# Usage: validate.sh WORK_DIR [DOCUMENT]
# First it makes sure the validator refuses a broken copy of the document, so
# a validator that passes everything cannot pass the real one.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: validate.sh WORK_DIR [DOCUMENT]}
document=${2:-$here/../../docs/openapi.yaml}

mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" ||
  [[ ! -x "$work/node_modules/.bin/validate-api" ]]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  echo "openapi: installing the validator (npm ci) into $work"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi
validate=("$work/node_modules/.bin/validate-api")

# A copy whose info object lost its required title.
broken="$work/broken-openapi.yaml"
sed 's/^  title: /  x-no-title: /' "$document" >"$broken"
if "${validate[@]}" "$broken" >/dev/null; then
  echo "openapi: the validator accepted a document that lacks a required field" >&2
  exit 1
fi

"${validate[@]}" "$document"

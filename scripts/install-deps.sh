#!/usr/bin/env bash
# Installs the Debian packages that building and testing quorvel needs,
# but only those that are missing. Says what it installs. Safe to run often:
# when everything is present it only runs dpkg queries. With arguments, it
# installs those packages instead (e.g. `scripts/install-deps.sh clang-format-14`).
# Tools that only one make target uses are installed by that target, so that
# a newcomer's first `make test` does not wait for them: AFL++ (`make fuzz`,
# which brings a whole clang), clang 16 (`make thread-safety-check`).
set -euo pipefail

packages=(
  cmake
  ninja-build
  g++
  make
  libboost1.81-dev
  libboost-json1.81-dev
  libssl-dev
  openssl
  curl
  nginx-light
  wrk
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libsqlite3-dev
  python3-pytest
  python3-requests
  python3-yaml
  python3-jsonschema
  python3-oauthlib
  python3-prometheus-client
  python3-cryptography
  python3-selenium
  chromium
  chromium-driver
  dpkg-dev
  man-db
)
if (($# > 0)); then
  packages=("$@")
elif ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  # The OpenAPI validator (scripts/openapi) runs on Node.js; a machine that
  # has its own node and npm keeps them.
  packages+=(nodejs npm)
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing missing packages: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"

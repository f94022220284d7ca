#!/usr/bin/env bash
# HTTP load benchmark: quorvel's GET /account (the whole API pipeline) against
# nginx answering a fixed JSON body, both on loopback, measured by wrk in the
# same run. Prints both request rates and their ratio, then quorvel's start-up
# time (start to first answer) and resident memory after start.
#
# Usage: bench/http_load.sh [build-dir]   (default: build)
# Installs nginx-light and wrk with apt when they are missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
quorvel=$build/bin/quorvel
duration=${DURATION:-10}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}

[[ -x $quorvel ]] || { echo "build quorvel first ($quorvel missing)" >&2; exit 1; }
missing=()
command -v nginx >/dev/null || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
if ((${#missing[@]})); then
  echo "installing ${missing[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: one location that answers what GET /account answers, in size too.
nginx_port=$(free_port)
body='{"server_name":"Example Server","server_uuid":"677cab70-fe18-11e2-b778-0800200c9a66"}'
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type application/json; return 200 '$body'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"

# quorvel: start-up time is from exec to the first answer.
quorvel_port=$(free_port)
start_ns=$(date +%s%N)
"$quorvel" start -noauth -debug=false -port "$quorvel_port" -db "$work/store" >/dev/null 2>&1 &
pids+=($!)
until curl -s -o /dev/null "http://127.0.0.1:$quorvel_port/ready"; do sleep 0.005; done
startup_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/${pids[0]}/status")

headers=(-H "X-Server-Protocol-Version: 3" -H "User-Agent: wrk" -H "X-QLX-Auth-Session: bench")
rate() {  # requests per second that wrk reports
  wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" | awk '/Requests\/sec/ {print $2}'
}
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/account")
quorvel_rate=$(rate "${headers[@]}" "http://127.0.0.1:$quorvel_port/account")

printf '%-34s %12s req/s\n' "nginx fixed JSON" "$nginx_rate"
printf '%-34s %12s req/s\n' "quorvel GET /account (-noauth)" "$quorvel_rate"
printf '%-34s %12.2f\n' "ratio quorvel/nginx" "$(echo "$quorvel_rate / $nginx_rate" | bc -l)"
printf '%-34s %12d ms\n' "quorvel start to first answer" "$startup_ms"
printf '%-34s %12.1f MiB\n' "quorvel resident memory at start" "$(echo "$rss_kib / 1024" | bc -l)"

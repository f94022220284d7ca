#!/usr/bin/env bash
# HTTP load benchmark: quorvel's GET /account (the whole API pipeline) against
# nginx answering a fixed JSON body, both on loopback, measured by wrk in the
# same run. Prints both request rates and their ratio, then quorvel's start-up
# time (start to first answer) and resident memory after start.
#
# Then sessions: GET /session requests per second (each signed with OAuth 1.0
# HMAC-SHA1 and a nonce of its own by bench/session_sign.lua) on a fresh
# server whose store already holds 0, 1,000 and 10,000 used nonces (stored
# through as many signed requests), and GET /account with a real session
# token (so the pipeline's session lookup is measured) against nginx.
#
# Usage: bench/http_load.sh [build-dir]   (default: build)
# Environment: DURATION (seconds per measurement, 10), SESSION_DURATION
# (seconds per session measurement, 3: every accepted request stores one more
# nonce), CONNECTIONS (32), THREADS (2), NONCE_COUNTS ("0 1000 10000").
# Installs nginx-light and wrk with apt when they are missing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
quorvel=$build/bin/quorvel
duration=${DURATION:-10}
connections=${CONNECTIONS:-32}
threads=${THREADS:-2}
session_duration=${SESSION_DURATION:-3}
read -r -a nonce_counts <<<"${NONCE_COUNTS:-0 1000 10000}"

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

# --- Sessions ----------------------------------------------------------------
consumer_key=CK_bench consumer_secret=CS_bench_secret
access_token=AT_bench access_secret=AS_bench_secret
cat >"$work/token.json" <<JSON
{"server_token": {"consumer_key": "$consumer_key", "consumer_secret": "$consumer_secret",
  "access_token": "$access_token", "access_secret": "$access_secret",
  "access_token_expiry": "2099-01-01T00:00:00Z"}}
JSON

# Sends COUNT signed GET /session requests one after the other on one
# connection, each with a nonce of its own, and prints the last session token.
cat >"$work/sessions.py" <<'PY'
import base64, hashlib, hmac, http.client, json, sys, time, urllib.parse
port, count, prefix, ck, cs, at, as_ = sys.argv[1], int(sys.argv[2]), *sys.argv[3:8]
enc = lambda text: urllib.parse.quote(text, safe="-._~")
key = (enc(cs) + "&" + enc(as_)).encode()
url = "http://127.0.0.1:%s/session" % port
timestamp = str(int(time.time()))
connection = http.client.HTTPConnection("127.0.0.1", int(port))
body = b""
for i in range(count):
    oauth = {"oauth_consumer_key": ck, "oauth_nonce": "%s-%d" % (prefix, i),
             "oauth_signature_method": "HMAC-SHA1", "oauth_timestamp": timestamp,
             "oauth_token": at, "oauth_version": "1.0"}
    parameters = "&".join("%s=%s" % (enc(k), enc(v)) for k, v in sorted(oauth.items()))
    base = "GET&%s&%s" % (enc(url), enc(parameters))
    oauth["oauth_signature"] = base64.b64encode(hmac.new(key, base.encode(), hashlib.sha1).digest()).decode()
    header = "OAuth " + ", ".join('%s="%s"' % (k, enc(v)) for k, v in oauth.items())
    connection.request("GET", "/session", headers={
        "Authorization": header, "X-Server-Protocol-Version": "3", "User-Agent": "bench",
        "Content-Type": "application/json;charset=UTF8"})
    answer = connection.getresponse()
    body = answer.read()
    if answer.status != 200:
        sys.exit("GET /session answered %d" % answer.status)
print(json.loads(body)["auth_session_token"] if count else "")
PY
credentials=("$consumer_key" "$consumer_secret" "$access_token" "$access_secret")

# Starts a server with the bench credentials on a fresh store; sets auth_port
# and auth_pid.
start_auth_server() {
  auth_port=$(free_port)
  rm -rf "$work/store-auth"
  "$quorvel" start -debug=false -port "$auth_port" -db "$work/store-auth" "$work/token.json" \
    >/dev/null 2>&1 &
  auth_pid=$!
  pids+=("$auth_pid")
  until curl -s -o /dev/null "http://127.0.0.1:$auth_port/ready"; do sleep 0.005; done
}
stop_auth_server() { kill "$auth_pid" 2>/dev/null || true; wait "$auth_pid" 2>/dev/null || true; }

echo
printf '%-34s %12s %10s %16s\n' "GET /session, nonces stored" "req/s" "refused" "stored at end"
for stored in "${nonce_counts[@]}"; do
  start_auth_server
  python3 "$work/sessions.py" "$auth_port" "$stored" "fill" "${credentials[@]}" >/dev/null
  out=$(wrk -t"$threads" -c"$connections" -d"${session_duration}s" -s "$root/bench/session_sign.lua" \
    "http://127.0.0.1:$auth_port/session" -- "${credentials[@]}" run)
  session_rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  refused=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  refused=${refused:-0}
  printf '%-34s %12s %10s %16s\n' "$stored" "$session_rate" "$refused" "$((stored + total - refused))"
  stop_auth_server
done

# Authenticated GET /account: one real session, then the same load as above.
start_auth_server
session=$(python3 "$work/sessions.py" "$auth_port" 1 "account" "${credentials[@]}")
auth_headers=(-H "X-Server-Protocol-Version: 3" -H "User-Agent: wrk" -H "X-QLX-Auth-Session: $session")
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/account")
account_rate=$(rate "${auth_headers[@]}" "http://127.0.0.1:$auth_port/account")
stop_auth_server
echo
printf '%-34s %12s req/s\n' "nginx fixed JSON" "$nginx_rate"
printf '%-34s %12s req/s\n' "quorvel GET /account (session)" "$account_rate"
printf '%-34s %12.2f\n' "ratio quorvel/nginx" "$(echo "$account_rate / $nginx_rate" | bc -l)"

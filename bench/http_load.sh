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
# Every ratio also has a fairer anchor: nginx with its access log on (both
# servers then record every exchange) serving a static file that holds
# exactly the bytes quorvel answers: GET /account (-noauth and with a real
# session) against the file of the account answer.
#
# Then listing: on a server holding 100,000 devices, POST /server/devices (a
# fetch page of 100 and one of 1,000) and POST /devices/sync from a fresh
# fetch cursor (a sync page of 100), each against nginx (access log on)
# serving a static file of exactly that answer's bytes, measured just
# before it.
#
# Then open connections (bench/connections.py): 10,000 idle connections held
# open on a fresh server while a fresh client asks GET /account, with the
# server's memory, threads and descriptors; then 2,000 slow clients sending
# one byte a second for 15 s against a server with a 10 s read time-out while
# a fresh GET /account is timed every second.
#
# Last, a million devices (bench/million_devices.py): createdevice -count
# 1000000 through a running server, timed, with the server's anonymous
# memory after it and the live view's and /metrics' answer times meanwhile;
# then a complete fetch at limit 1000 against nginx serving the same pages
# from files.
#
# Then HTTPS (right after the first plain-HTTP measurement, so that its ratios
# stand beside that one): quorvel serving TLS with a certificate from
# `quorvel cert` against nginx serving the same certificate, both TLS 1.3
# only and neither resuming sessions, GET /account on kept-alive connections
# (ratio to nginx, to compare with the plain-HTTP ratio) and on a new
# connection per request (a full handshake each: new connections per second,
# ratio to nginx); then with bench/tls_connections.py 10,000 idle TLS
# connections held open (server memory, a fresh HTTPS client timed) and 2,000
# handshakes stalled after their first bytes against a 10 s read time-out.
#
# Usage: bench/http_load.sh [build-dir]   (default: build)
# Environment: DURATION (seconds per measurement, 10), SESSION_DURATION
# (seconds per session measurement, 3: every accepted request stores one more
# nonce), CONNECTIONS (32), THREADS (2), NONCE_COUNTS ("0 1000 10000"),
# LISTING_DEVICES (100000, a multiple of 1000), IDLE_CONNECTIONS (10000),
# SLOW_CONNECTIONS (2000), SLOW_SECONDS (15), SLOW_READ_TIMEOUT (10),
# TLS_IDLE_CONNECTIONS (10000), TLS_STALLED_CONNECTIONS (2000), TLS_ROUNDS (3)
# and TLS_ROUND_SECONDS (5: the HTTPS rates are the best of that many turns of
# that length), HTTPS_ONLY (1: stop after the HTTPS measurements),
# PAGES_ONLY (1: GET /account and the listing only, no HTTPS, sessions or
# open connections), MILLION (0 skips the last part) and MILLION_COUNT
# (1000000).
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
listing_devices=${LISTING_DEVICES:-100000}
idle_connections=${IDLE_CONNECTIONS:-10000}
slow_connections=${SLOW_CONNECTIONS:-2000}
slow_seconds=${SLOW_SECONDS:-15}
slow_read_timeout=${SLOW_READ_TIMEOUT:-10}
tls_idle_connections=${TLS_IDLE_CONNECTIONS:-10000}
tls_stalled_connections=${TLS_STALLED_CONNECTIONS:-2000}
tls_rounds=${TLS_ROUNDS:-3}
tls_round_seconds=${TLS_ROUND_SECONDS:-5}
million=${MILLION:-1}
million_count=${MILLION_COUNT:-1000000}

[[ -x $quorvel ]] || { echo "build quorvel first ($quorvel missing)" >&2; exit 1; }
missing=()
command -v nginx >/dev/null || missing+=(nginx-light)
command -v wrk >/dev/null || missing+=(wrk)
if ((${#missing[@]})); then
  echo "installing ${missing[*]}"
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Every server started below inherits this limit; the loader raises its own.
hard_limit=$(ulimit -Hn)
[[ $hard_limit == unlimited ]] && hard_limit=1048576
ulimit -n "$hard_limit"
printf '%-34s %12s\n' "descriptor limit (ulimit -n)" "$(ulimit -n)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -f $work/nginx.pid ]] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Polls every 5 ms until the server on port $1 (process $2) answers; fails
# when the process exits first or nothing answers within 10 seconds.
wait_ready() {
  local deadline=$((SECONDS + 10))
  until curl -s -o /dev/null "http://127.0.0.1:$1/ready"; do
    kill -0 "$2" 2>/dev/null || { echo "quorvel (pid $2) exited before answering" >&2; return 1; }
    ((SECONDS < deadline)) || { echo "quorvel on port $1 did not answer within 10 s" >&2; return 1; }
    sleep 0.005
  done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One certificate for both servers' HTTPS.
"$quorvel" cert -dir "$work/tls" >/dev/null

# nginx: one location that answers what GET /account answers, in size too,
# over HTTP and over HTTPS (TLS 1.3, no session resumption, as quorvel).
nginx_port=$(free_port)
nginx_tls_port=$(free_port)
nginx_logged_port=$(free_port)  # access log on, static files of answer bytes
mkdir -p "$work/static"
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
  server {
    listen 127.0.0.1:$nginx_tls_port ssl;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server-key.pem;
    ssl_protocols TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    location / { default_type application/json; return 200 '$body'; }
  }
  server {
    listen 127.0.0.1:$nginx_logged_port;
    access_log $work/nginx-access.log;
    location / { root $work/static; default_type application/json; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work"

# quorvel: start-up time is from exec to the first answer.
quorvel_port=$(free_port)
start_ns=$(date +%s%N)
"$quorvel" start -noauth -debug=false -port "$quorvel_port" -db "$work/store" >/dev/null 2>&1 &
pids+=($!)
wait_ready "$quorvel_port" "${pids[0]}"
startup_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
rss_kib=$(awk '/VmRSS/ {print $2}' "/proc/${pids[0]}/status")

headers=(-H "X-Server-Protocol-Version: 3" -H "User-Agent: wrk" -H "X-QLX-Auth-Session: bench")
rate() {  # requests per second that wrk reports
  wrk -t"$threads" -c"$connections" -d"${duration}s" "$@" | awk '/Requests\/sec/ {print $2}'
}
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/account")
quorvel_rate=$(rate "${headers[@]}" "http://127.0.0.1:$quorvel_port/account")

# The fairer anchor: nginx logging every exchange, as quorvel does, and
# sending a file of exactly the bytes of quorvel's answer.
curl -s -o "$work/static/account" "${headers[@]}" "http://127.0.0.1:$quorvel_port/account"
logged_rate=$(rate "http://127.0.0.1:$nginx_logged_port/account")
quorvel_again=$(rate "${headers[@]}" "http://127.0.0.1:$quorvel_port/account")

printf '%-34s %12s req/s\n' "nginx fixed JSON" "$nginx_rate"
printf '%-34s %12s req/s\n' "quorvel GET /account (-noauth)" "$quorvel_rate"
printf '%-34s %12.2f\n' "ratio quorvel/nginx" "$(echo "$quorvel_rate / $nginx_rate" | bc -l)"
printf '%-34s %12s req/s\n' "nginx account file, access log on" "$logged_rate"
printf '%-34s %12s req/s\n' "quorvel GET /account (-noauth)" "$quorvel_again"
printf '%-34s %12.2f\n' "ratio quorvel/nginx (log on)" "$(echo "$quorvel_again / $logged_rate" | bc -l)"
printf '%-34s %12d ms\n' "quorvel start to first answer" "$startup_ms"
printf '%-34s %12.1f MiB\n' "quorvel resident memory at start" "$(echo "$rss_kib / 1024" | bc -l)"

if [[ ${PAGES_ONLY:-} != 1 ]]; then
# --- HTTPS -------------------------------------------------------------------
tls_options=(-tls_cert "$work/tls/server.pem" -tls_key "$work/tls/server-key.pem")
tls_port=$(free_port)
"$quorvel" start -noauth -debug=false -port "$tls_port" -db "$work/store-tls" "${tls_options[@]}" \
  >/dev/null 2>"$work/tls.err" &
tls_pid=$!
pids+=("$tls_pid")
wait_ready "$tls_port" "$tls_pid"  # plain HTTP on the TLS port is answered too (400)
curl -sf -o /dev/null --cacert "$work/tls/ca.pem" "${headers[@]}" "https://localhost:$tls_port/account" ||
  { echo "quorvel does not answer GET /account over HTTPS" >&2; exit 1; }
# The protocol each server settles on with an OpenSSL client, as wrk's is.
tls_protocol() {  # port
  openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null |
    awk '/^New, / { sub(",", "", $2); print $2; exit }'
}
tls_versions="quorvel $(tls_protocol "$tls_port"), nginx $(tls_protocol "$nginx_tls_port")"
# The six loads take turns, TLS_ROUNDS times, and each keeps its best rate:
# a burst of load from elsewhere on a shared machine then spoils one turn of
# one load, not a ratio. The plain-HTTP pair is measured again here so that
# every ratio below comes from the same rounds.
best() {  # current candidate
  echo "$1 $2" | awk '{ print ($2 > $1) ? $2 : $1 }'
}
tls_rate() {
  wrk -t"$threads" -c"$connections" -d"${tls_round_seconds}s" "$@" | awk '/Requests\/sec/ {print $2}'
}
nginx_plain_rate=0 quorvel_plain_rate=0 nginx_tls_rate=0 quorvel_tls_rate=0
nginx_new_rate=0 quorvel_new_rate=0
for ((round = 0; round < tls_rounds; round++)); do
  nginx_plain_rate=$(best "$nginx_plain_rate" "$(tls_rate "http://127.0.0.1:$nginx_port/account")")
  quorvel_plain_rate=$(best "$quorvel_plain_rate" \
    "$(tls_rate "${headers[@]}" "http://127.0.0.1:$quorvel_port/account")")
  nginx_tls_rate=$(best "$nginx_tls_rate" "$(tls_rate "https://127.0.0.1:$nginx_tls_port/account")")
  quorvel_tls_rate=$(best "$quorvel_tls_rate" \
    "$(tls_rate "${headers[@]}" "https://127.0.0.1:$tls_port/account")")
  nginx_new_rate=$(best "$nginx_new_rate" \
    "$(tls_rate -H "Connection: close" "https://127.0.0.1:$nginx_tls_port/account")")
  quorvel_new_rate=$(best "$quorvel_new_rate" \
    "$(tls_rate "${headers[@]}" -H "Connection: close" "https://127.0.0.1:$tls_port/account")")
done
kill "$tls_pid" 2>/dev/null || true
wait "$tls_pid" 2>/dev/null || true

echo
echo "HTTPS ($tls_versions; the certificate of quorvel cert on both servers;"
echo "best of $tls_rounds turns of ${tls_round_seconds} s each):"
printf '%-34s %12s req/s\n' "nginx fixed JSON, plain HTTP" "$nginx_plain_rate"
printf '%-34s %12s req/s\n' "quorvel GET /account, plain HTTP" "$quorvel_plain_rate"
printf '%-34s %12s req/s\n' "nginx HTTPS, kept alive" "$nginx_tls_rate"
printf '%-34s %12s req/s\n' "quorvel HTTPS, kept alive" "$quorvel_tls_rate"
printf '%-34s %12.2f   (plain HTTP: %.2f)\n' "ratio quorvel/nginx" \
  "$(echo "$quorvel_tls_rate / $nginx_tls_rate" | bc -l)" \
  "$(echo "$quorvel_plain_rate / $nginx_plain_rate" | bc -l)"
printf '%-34s %12s conn/s\n' "nginx, new connection each" "$nginx_new_rate"
printf '%-34s %12s conn/s\n' "quorvel, new connection each" "$quorvel_new_rate"
printf '%-34s %12.2f\n' "ratio quorvel/nginx" "$(echo "$quorvel_new_rate / $nginx_new_rate" | bc -l)"

echo
# A connection must send its first request within the read time-out; the
# loader's 10,000 handshakes take longer than the default 30 s on a loaded
# machine, so this server waits as long for a first request as for a next one.
echo "Idle TLS connections (handshake done, nothing sent), -read_timeout 120:"
tls_port=$(free_port)
"$quorvel" start -noauth -debug=false -port "$tls_port" -db "$work/store-tls" "${tls_options[@]}" \
  -read_timeout 120 >/dev/null 2>"$work/tls.err" &
tls_pid=$!
pids+=("$tls_pid")
wait_ready "$tls_port" "$tls_pid"
python3 "$root/bench/tls_connections.py" idle "$tls_port" "$tls_pid" "$work/tls/ca.pem" \
  --count "$tls_idle_connections" ||
  echo "LOADER REPORTS FAILURE: a fresh client was not answered or the server is gone"
kill "$tls_pid" 2>/dev/null || true
wait "$tls_pid" 2>/dev/null || true

echo
echo "Stalled TLS handshakes, -read_timeout $slow_read_timeout:"
tls_port=$(free_port)
"$quorvel" start -noauth -debug=false -port "$tls_port" -db "$work/store-tls" "${tls_options[@]}" \
  -read_timeout "$slow_read_timeout" >/dev/null 2>"$work/tls.err" &
tls_pid=$!
pids+=("$tls_pid")
wait_ready "$tls_port" "$tls_pid"
python3 "$root/bench/tls_connections.py" stalled "$tls_port" "$tls_pid" "$work/tls/ca.pem" \
  --count "$tls_stalled_connections" --read-timeout "$slow_read_timeout" ||
  echo "LOADER REPORTS FAILURE: a fresh client was not answered, a stalled handshake was not cut, or the server is gone"
kill "$tls_pid" 2>/dev/null || true
wait "$tls_pid" 2>/dev/null || true
[[ ${HTTPS_ONLY:-} == 1 ]] && exit 0
fi  # PAGES_ONLY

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
  wait_ready "$auth_port" "$auth_pid"
}
stop_auth_server() { kill "$auth_pid" 2>/dev/null || true; wait "$auth_pid" 2>/dev/null || true; }

[[ ${PAGES_ONLY:-} == 1 ]] && nonce_counts=()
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
curl -s -o "$work/static/account-session" "${auth_headers[@]}" "http://127.0.0.1:$auth_port/account"
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/account")
account_rate=$(rate "${auth_headers[@]}" "http://127.0.0.1:$auth_port/account")
logged_rate=$(rate "http://127.0.0.1:$nginx_logged_port/account-session")
account_again=$(rate "${auth_headers[@]}" "http://127.0.0.1:$auth_port/account")
stop_auth_server
echo
printf '%-34s %12s req/s\n' "nginx fixed JSON" "$nginx_rate"
printf '%-34s %12s req/s\n' "quorvel GET /account (session)" "$account_rate"
printf '%-34s %12.2f\n' "ratio quorvel/nginx" "$(echo "$account_rate / $nginx_rate" | bc -l)"
printf '%-34s %12s req/s\n' "nginx account file, access log on" "$logged_rate"
printf '%-34s %12s req/s\n' "quorvel GET /account (session)" "$account_again"
printf '%-34s %12.2f\n' "ratio quorvel/nginx (log on)" "$(echo "$account_again / $logged_rate" | bc -l)"

# --- Servers with arguments of their own -------------------------------------
# Starts `quorvel start -noauth -debug=false` with the extra arguments given on
# a fresh store; sets plain_port and plain_pid.
start_plain_server() {
  plain_port=$(free_port)
  rm -rf "$work/store-plain"
  "$quorvel" start -noauth -debug=false -port "$plain_port" -db "$work/store-plain" "$@" \
    >/dev/null 2>"$work/plain.err" &
  plain_pid=$!
  pids+=("$plain_pid")
  wait_ready "$plain_port" "$plain_pid" || { tail -n 20 "$work/plain.err" >&2; return 1; }
}
# Stops that server, and says so when it had already exited (a crash under load).
stop_plain_server() {
  if ! kill -0 "$plain_pid" 2>/dev/null; then
    local status=0
    wait "$plain_pid" 2>/dev/null || status=$?
    echo "SERVER EXITED during the measurement, status $status; its standard error:"
    tail -n 20 "$work/plain.err"
    return
  fi
  kill "$plain_pid" 2>/dev/null || true
  wait "$plain_pid" 2>/dev/null || true
}

# wrk on an API route with a JSON body (bench/api_post.lua); sets wrk_rate,
# wrk_non2xx and wrk_errors (connect/read/write/timeout errors, summed).
measure_post() {  # url body
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${duration}s" -s "$root/bench/api_post.lua" "$1" -- "$2")
  wrk_rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  wrk_non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  wrk_non2xx=${wrk_non2xx:-0}
  wrk_errors=$(awk '/Socket errors/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) sum += $i }
    END { print sum + 0 }' <<<"$out")
}
api_headers=(-H "X-Server-Protocol-Version: 3" -H "User-Agent: curl" -H "X-QLX-Auth-Session: bench"
  -H "Content-Type: application/json;charset=UTF8")
# One request by hand: prints the status; the answer is left in $work/answer.json.
post_by_hand() {  # url body
  curl -s -o "$work/answer.json" -w '%{http_code}' "${api_headers[@]}" --data-binary "$2" "$1"
}

# --- Listing -----------------------------------------------------------------
start_plain_server
add_start_ns=$(date +%s%N)
for ((i = 0; i < listing_devices / 1000; i++)); do
  code=$("$quorvel" createdevice -count 1000 -output - |
    curl -s -o /dev/null -w '%{http_code}' --data-binary @- "http://127.0.0.1:$plain_port/devices/add")
  [[ $code == 200 ]] || { echo "POST /devices/add answered $code" >&2; exit 1; }
done
add_ms=$(( ($(date +%s%N) - add_start_ns) / 1000000 ))
stored=$(curl -s "http://127.0.0.1:$plain_port/dumpdevices" | grep -o '"serial_number"' | wc -l)

fetch_url="http://127.0.0.1:$plain_port/server/devices"
sync_url="http://127.0.0.1:$plain_port/devices/sync"
# Sends one request by hand and stops the run unless it answers a full page;
# the answer is kept as the static file nginx serves for that page.
check_page() {  # name url body size
  local code page
  code=$(post_by_hand "$2" "$3")
  page=$(grep -o '"serial_number"' "$work/answer.json" | wc -l)
  if [[ $code != 200 || $page != "$4" ]]; then
    echo "$1 by hand answered $code with $page devices:" >&2
    head -c 500 "$work/answer.json" >&2
    exit 1
  fi
  cp "$work/answer.json" "$work/static/$1"
}
check_page fetch-100 "$fetch_url" '{"limit":100}' 100
cursor=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["cursor"])' "$work/answer.json")
sync_body="{\"cursor\":\"$cursor\",\"limit\":100}"
check_page fetch-1000 "$fetch_url" '{"limit":1000}' 1000
check_page sync-100 "$sync_url" "$sync_body" 100

listing_lines=()
# nginx sends the page's file, then quorvel answers the page: one line.
listing_line() {  # label file url body
  local file_rate
  file_rate=$(rate "http://127.0.0.1:$nginx_logged_port/$2")
  measure_post "$3" "$4"
  listing_lines+=("$(printf '%-26s %8s %10s %10s %8.3f %8s %8s' "$1" "$(stat -c %s "$work/static/$2")" \
    "$file_rate" "$wrk_rate" "$(echo "$wrk_rate / $file_rate" | bc -l)" "$wrk_non2xx" "$wrk_errors")")
}
listing_line "fetch, page of 100" fetch-100 "$fetch_url" '{"limit":100}'
listing_line "fetch, page of 1000" fetch-1000 "$fetch_url" '{"limit":1000}'
listing_line "sync, page of 100" sync-100 "$sync_url" "$sync_body"
stop_plain_server

echo
printf '%-34s %12d (added in %d ms)\n' "devices stored" "$stored" "$add_ms"
echo "Pages against nginx (access log on) sending a file of the page's bytes (req/s):"
printf '%-26s %8s %10s %10s %8s %8s %8s\n' "" "bytes" "nginx" "quorvel" "/nginx" "non-2xx" "errors"
printf '%s\n' "${listing_lines[@]}"
[[ ${PAGES_ONLY:-} == 1 ]] && exit 0

# --- Open connections ----------------------------------------------------------
echo
echo "Idle connections (each sends nothing), default time-outs:"
start_plain_server
python3 "$root/bench/connections.py" idle "$plain_port" "$plain_pid" --count "$idle_connections" ||
  echo "LOADER REPORTS FAILURE: a fresh client was not answered or the server is gone"
stop_plain_server

echo
echo "Slow clients (one byte a second), -read_timeout $slow_read_timeout:"
start_plain_server -read_timeout "$slow_read_timeout"
python3 "$root/bench/connections.py" slow "$plain_port" "$plain_pid" --count "$slow_connections" \
  --seconds "$slow_seconds" --read-timeout "$slow_read_timeout" ||
  echo "LOADER REPORTS FAILURE: a fresh client was not answered or the server is gone"
stop_plain_server

# --- A million devices -----------------------------------------------------------
if [[ $million != 0 ]]; then
  echo
  echo "A million devices (bench/million_devices.py; MILLION=0 skips this):"
  python3 "$root/bench/million_devices.py" "$build" --count "$million_count" ||
    echo "LOADER REPORTS FAILURE: the million-device run did not finish"
fi

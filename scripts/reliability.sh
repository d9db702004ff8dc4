#!/usr/bin/env bash
# make reliability: Apache + mod_dxqor + dxqor-authzd on loopback under wrk
# load while the authorization server and Apache are made to fail:
#
#   baseline        load alone
#   server killed   SIGKILL to dxqor-authzd, started again a second later
#                   with the decision cache on (lifetime 5 s), which it
#                   stays for the phases after
#   server stopped  SIGSTOP for longer than answer-wait-limit, then SIGCONT
#   policy reloads  SIGHUP every second
#   children killed SIGKILL to an Apache child every half second
#   oversized       64 KB of headers, a huge query, hundreds of cookies
#   after           load alone again
#
# The phase "after" also checks that the decision cache answered: the
# server's metrics must count fewer decisions than the phase's 200s.
#
# Each phase counts the requests answered by status, the connection errors
# and the hangs: requests that did not complete within the longest the
# configured bounds allow plus 10 s (2 x answer-wait-limit +
# refresh-wait-limit + 10), seen by wrk (--timeout) or by a probe that asks
# with curl one request at a time. It also gives the time to the first 200
# after the server comes back, the IPC objects keyed from this run's server
# ID left at the end, and the RSS of Apache's children and of the server
# before and after the faults. The table goes to standard output; a full run
# also writes it into docs/reliability.md between its markers.
#
#   scripts/reliability.sh           full form: the shipped bounds (30 s)
#   scripts/reliability.sh --short   about a minute: a 3 s answer wait
#
# Exit status 1 when a goal fails: a hang, a crash (Apache child or server),
# an IPC object or process left, an oversized request not refused with 413
# or 503 and a log line naming the limit, an error status in a phase
# without faults, no recovery after a fault, or RSS grown beyond noise.
# With DXQOR_BIN set to a build directory that holds mod_dxqor.so,
# libdxqor.so and dxqor-authzd, nothing is built (the CTest form).
set -uo pipefail
cd "$(dirname "$0")/.."
TAG=reliability
. scripts/site-common.sh
ROOT_DIR=$PWD
BUILD=${BUILD:-build}
JOBS=${JOBS:-$(nproc)}
SHORT=0
case "${1:-}" in
  --short) SHORT=1 ;;
  "") ;;
  *) echo "usage: $0 [--short]" >&2; exit 2 ;;
esac

if [ $SHORT -eq 1 ]; then
  ANSWER_WAIT=3; RETRIES=10; REFRESH_WAIT=3
  PHASE=8; STOP_FOR=5
else
  ANSWER_WAIT=30; RETRIES=10; REFRESH_WAIT=30
  PHASE=20; STOP_FOR=35
fi
BOUND=$((2 * ANSWER_WAIT + REFRESH_WAIT + 10))
CONNECTIONS=8

if [ -n "${DXQOR_BIN:-}" ]; then
  OUT=$DXQOR_BIN
else
  OUT=$ROOT_DIR/$BUILD/release
fi
DIR=$OUT/reliability
if [ "$(id -u)" -eq 0 ] && ! reachable "$DIR"; then
  DIR=/tmp/dxqor-reliability-$$
fi
# The layout of make demo: a relocated installation under the run directory.
SERVER_ID=$(site_server_id "$DIR")
DOC=docs/reliability.md

fail=0
failures=()
goal_failed() {
  failures+=("$1")
  fail=1
}


HTTPD_PID=""
AUTHZD_PID=""
BG_PIDS=()
cleanup() {
  local p
  for p in "${BG_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  site_stop "$DIR"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for tool in wrk curl apxs; do
  command -v $tool >/dev/null || { echo "reliability: $tool is missing (make deps)" >&2; exit 1; }
done
apache_httpd >/dev/null || exit 1

if [ -z "${DXQOR_BIN:-}" ]; then
  site_build "$OUT" "$JOBS" apache || exit 1
fi
site_install "$OUT" "$DIR" apache || exit 1
mkdir -p "$DIR/site/public" "$DIR/site/private"
echo "<p>public page</p>" > "$DIR/site/public/index.html"
echo "<p>private page</p>" > "$DIR/site/private/index.html"

# Fewer workers than wrk connections: some requests always wait for a free
# worker, and so also when the server dies or stops.
site_policy "$DIR" rel "workers = 4" || exit 1
# The shipped bounds, shorter in the short form.
site_plugin_conf "$DIR" rel answer-wait-limit="$ANSWER_WAIT" retry-limit="$RETRIES" \
  refresh-wait-limit="$REFRESH_WAIT" || exit 1
chmod -R a+rX "$DIR"

PORT=$(free_port)
METRICS_PORT=$(free_port)
URL=http://127.0.0.1:$PORT
PRIVATE=$URL/private/index.html
# bob:builder
AUTH="Authorization: Basic Ym9iOmJ1aWxkZXI="
ERROR_LOG=$DIR/error.log
# More processes than the load's connections, the probe and the oversized
# requests together: none of them waits for a process.
web_conf apache "$DIR" "$DIR" "$PORT" "$(apache_vhost "$PORT" localhost rel)" SERVERS=16 ||
  exit 1

start_authzd() {
  authzd_start "$DIR" || return 1
  AUTHZD_PID=$(cat "$DIR/authzd.pid")
}

status_of() { curl -s -o /dev/null --max-time "$BOUND" -w '%{http_code}' "$@"; }
private_ok() { [ "$(status_of -H "$AUTH" "$PRIVATE")" = 200 ]; }

# Seconds (to 0.1) until a signed-in request gets 200 again, 60 at most;
# "none" when it does not.
time_to_200() {
  local start now
  start=$(date +%s.%N)
  for _ in $(seq 600); do
    if [ "$(curl -s -o /dev/null --max-time 2 -w '%{http_code}' -H "$AUTH" "$PRIVATE")" = 200 ]; then
      now=$(date +%s.%N)
      awk -v a="$start" -v b="$now" 'BEGIN { printf "%.1f s", b - a }'
      return 0
    fi
    sleep 0.1
  done
  echo none
}

# The System V keys of this run's objects: ftok(server ID, p/w/q/x).
ipc_keys() {
  local dev ino id
  read -r dev ino < <(stat -c '%d %i' "$SERVER_ID") || return 0
  for id in p w q x; do
    printf '0x%08x\n' $(( ($(printf '%d' "'$id") << 24) | ((dev & 0xff) << 16) | (ino & 0xffff) ))
  done
}
ipc_left() {
  local keys n=0 k
  keys=$(ipc_keys)
  for k in $keys; do
    n=$((n + $(ipcs -m -s | awk -v k="$k" '$1 == k' | wc -l)))
  done
  echo $n
}

children() { ps -o pid= --ppid "$HTTPD_PID" 2>/dev/null | tr -d ' '; }
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
# "count mean-kB max-kB" over Apache's children.
children_rss() {
  local n=0 sum=0 max=0 r p
  for p in $(children); do
    r=$(rss_of "$p")
    [ -n "$r" ] || continue
    n=$((n + 1)); sum=$((sum + r))
    [ "$r" -le "$max" ] || max=$r
  done
  [ $n -gt 0 ] || n=1
  echo "$n $((sum / n)) $max"
}

# wrk counts the statuses per thread; done() adds them up.
cat > "$DIR/count.lua" <<'EOF'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) counts = {} end
function response(status, headers, body)
  counts[status] = (counts[status] or 0) + 1
end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for k, v in pairs(t:get("counts")) do total[k] = (total[k] or 0) + v end
  end
  for k, v in pairs(total) do io.write(string.format("status %d %d\n", k, v)) end
  io.write(string.format("errors %d %d %d %d\nmaxlat %d\n",
    summary.errors.connect, summary.errors.read, summary.errors.write,
    summary.errors.timeout, latency.max))
end
EOF

# start_phase name seconds: wrk and a one-at-a-time curl probe, both on the
# signed-in page, for seconds.
start_phase() {
  PHASE_NAME=$1
  PHASE_FILE=$DIR/phase-$(echo "$1" | tr ' ' '-')
  wrk -t 2 -c $CONNECTIONS -d "${2}s" --timeout "${BOUND}s" -H "$AUTH" \
    -s "$DIR/count.lua" "$PRIVATE" > "$PHASE_FILE.wrk" 2>&1 &
  WRK_PID=$!
  BG_PIDS+=("$WRK_PID")
  (
    end=$(( $(date +%s) + $2 ))
    while [ "$(date +%s)" -lt "$end" ]; do
      out=$(curl -s -o /dev/null --max-time "$BOUND" -w '%{http_code}' -H "$AUTH" "$PRIVATE")
      echo "$? $out"
      sleep 0.2
    done
  ) > "$PHASE_FILE.probe" &
  PROBE_PID=$!
  BG_PIDS+=("$PROBE_PID")
}

# After a fault: SETTLE_COUNT requests, each on a new connection (and so
# on whichever Apache child takes it), 8 at a time; prints how many got 200.
# A child left stuck by the fault shows here.
SETTLE_COUNT=48
settle() {
  seq "$SETTLE_COUNT" | xargs -P 8 -I{} curl -s -o /dev/null --max-time "$BOUND" \
    -w '%{http_code}\n' -H "$AUTH" "$PRIVATE" | grep -c '^200$'
}

ROWS=()
# end_phase recovery expect-clean: waits for wrk and the probe, then adds
# the phase's row. With expect-clean 1 every request must get 200.
end_phase() {
  local recovery=$1 clean=$2
  wait "$WRK_PID" "$PROBE_PID"
  local f=$PHASE_FILE
  local total ok s503 s413 other conn read write timeouts maxlat hangs
  total=$(awk '$1 == "status" { n += $3 } END { print n + 0 }' "$f.wrk")
  ok=$(awk '$1 == "status" && $2 == 200 { n += $3 } END { print n + 0 }' "$f.wrk")
  s503=$(awk '$1 == "status" && $2 == 503 { n += $3 } END { print n + 0 }' "$f.wrk")
  s413=$(awk '$1 == "status" && $2 == 413 { n += $3 } END { print n + 0 }' "$f.wrk")
  other=$((total - ok - s503 - s413))
  read -r _ conn read write timeouts < <(grep '^errors ' "$f.wrk" || echo "errors -1 -1 -1 -1")
  maxlat=$(awk '$1 == "maxlat" { printf "%.2f s", $2 / 1e6 }' "$f.wrk")
  local probes probe_ok probe_hangs
  probes=$(wc -l < "$f.probe")
  probe_ok=$(awk '$1 == 0 && $2 == 200' "$f.probe" | wc -l)
  # curl exit 28: no answer within the bound.
  probe_hangs=$(awk '$1 == 28' "$f.probe" | wc -l)
  hangs=$((timeouts + probe_hangs))
  if [ "$conn" = -1 ]; then
    goal_failed "$PHASE_NAME: wrk gave no summary ($(tail -1 "$f.wrk"))"
    hangs=-1
  fi
  [ "$hangs" -eq 0 ] || goal_failed "$PHASE_NAME: $hangs requests not completed within ${BOUND} s"
  if [ "$clean" = 1 ] && [ $((total - ok + conn + read + write)) -ne 0 ]; then
    goal_failed "$PHASE_NAME: $((total - ok)) requests without 200 and $((conn + read + write)) socket errors with no fault injected"
  fi
  [ "$total" -gt 0 ] || goal_failed "$PHASE_NAME: no request answered"
  [ "$recovery" != none ] || goal_failed "$PHASE_NAME: no 200 again within 60 s"
  local settled
  settled=$(settle)
  [ "$settled" -eq "$SETTLE_COUNT" ] ||
    goal_failed "$PHASE_NAME: $((SETTLE_COUNT - settled)) of $SETTLE_COUNT requests after it without 200"
  ROWS+=("$(printf '| %s | %d | %d | %d | %d | %d | %d | %d/%d | %d | %s | %s | %d/%d |' \
    "$PHASE_NAME" "$total" "$ok" "$s503" "$s413" "$other" "$((conn + read + write))" \
    "$probe_ok" "$probes" "$hangs" "$maxlat" "$recovery" "$settled" "$SETTLE_COUNT")")
  echo "   ${ROWS[-1]}"
}

check_alive() {
  running "$AUTHZD_PID" || goal_failed "$1: dxqor-authzd is gone"
  running "$HTTPD_PID" || goal_failed "$1: Apache is gone"
}

echo "== starting dxqor-authzd and Apache on 127.0.0.1:$PORT (answer-wait-limit $ANSWER_WAIT s)"
start_authzd || { echo "reliability: dxqor-authzd did not start" >&2; exit 1; }
web_start apache "$DIR" || exit 1
HTTPD_PID=$(cat "$DIR/httpd.pid")
wait_for private_ok || { echo "reliability: no 200 for a signed-in request" >&2; exit 1; }
KEYS=$(ipc_keys | tr '\n' ' ')

echo "== phases of ${PHASE} s, $CONNECTIONS connections; a hang is a request over ${BOUND} s"
start_phase baseline "$PHASE"
end_phase - 1
check_alive baseline
read -r _ CHILD_RSS_BEFORE CHILD_MAX_BEFORE < <(children_rss)
SERVER_RSS_FIRST=$(rss_of "$AUTHZD_PID")

start_phase "server killed" "$PHASE"
sleep 2
kill -9 "$AUTHZD_PID"
while running "$AUTHZD_PID"; do sleep 0.05; done
sleep 1
# From here on the plug-ins may keep decisions for 5 s; reloads, killed
# children and oversized requests are then met with the cache on.
site_policy "$DIR" rel "workers = 4" "decision-cache-lifetime = 5" \
  "metrics-address = 127.0.0.1:$METRICS_PORT" || goal_failed "server killed: no policy"
start_authzd || goal_failed "server killed: dxqor-authzd did not start again"
RECOVERY=$(time_to_200)
end_phase "$RECOVERY" 0
check_alive "server killed"
# The server's own figure before is taken from the restarted one, after a
# phase of load.
start_phase "server stopped" $((STOP_FOR + PHASE))
sleep 2
kill -STOP "$AUTHZD_PID"
sleep "$STOP_FOR"
kill -CONT "$AUTHZD_PID"
RECOVERY=$(time_to_200)
end_phase "$RECOVERY" 0
check_alive "server stopped"
SERVER_RSS_BEFORE=$(rss_of "$AUTHZD_PID")

start_phase "policy reloads" "$PHASE"
reloads=0
for _ in $(seq "$PHASE"); do
  sleep 1
  kill -HUP "$AUTHZD_PID" && reloads=$((reloads + 1))
done
# A reload keeps answering: every request gets 200.
end_phase - 1
check_alive "policy reloads"

start_phase "children killed" "$PHASE"
killed=0
for _ in $(seq $((PHASE * 2 - 2))); do
  sleep 0.5
  victim=$(children | shuf -n 1)
  if [ -n "$victim" ] && kill -9 "$victim" 2>/dev/null; then killed=$((killed + 1)); fi
done
RECOVERY=$(time_to_200)
end_phase "$RECOVERY" 0
check_alive "children killed"

# Oversized requests while the load goes on: the load must see only 200s.
OVERSIZE_ROWS=()
BIG_LOG_BEFORE=$(grep -c 'does not fit the worker buffer of [0-9]* bytes' "$ERROR_LOG")
# oversized what want curl-arguments...: want is "refused" (413 or 503 with
# a new log line naming the limit) or "200" (no new log line). They are
# alice's, whom the load never signs in as: a decision kept for the load's
# user would answer big headers without a question, so they would never
# meet the worker buffer.
OVERSIZE_AUTH="Authorization: Basic YWxpY2U6d29uZGVybGFuZA=="
oversized() {
  local what=$1 want=$2 status lines logged=no
  shift 2
  status=$(curl -s -o /dev/null --max-time "$BOUND" -w '%{http_code}' -H "$OVERSIZE_AUTH" "$@")
  lines=$(grep -c 'does not fit the worker buffer of [0-9]* bytes' "$ERROR_LOG")
  [ "$lines" -le "$BIG_LOG_BEFORE" ] || logged=yes
  BIG_LOG_BEFORE=$lines
  OVERSIZE_ROWS+=("| $what | $status | $logged |")
  if [ "$want" = refused ]; then
    case "$status" in
      413|503) [ $logged = yes ] || goal_failed "oversized, $what: $status without a log line naming the limit" ;;
      *) goal_failed "oversized, $what: status $status" ;;
    esac
  elif [ "$status" != 200 ] || [ $logged = yes ]; then
    goal_failed "oversized, $what: status $status, log line $logged"
  fi
}
start_phase oversized "$PHASE"
sleep 1
big_headers=()
for i in $(seq 17); do big_headers+=(-H "X-Big-$i: $(head -c 4000 /dev/zero | tr '\0' a)"); done
oversized "64 KB of headers" refused "${big_headers[@]}" "$PRIVATE"
oversized "a query of 100 KB" refused "$PRIVATE?q=$(head -c 100000 /dev/zero | tr '\0' q)"
cookies=$(for i in $(seq 400); do printf 'c%d=%s; ' "$i" "$(head -c 160 /dev/zero | tr '\0' c)"; done)
oversized "400 cookies" refused -H "Cookie: ${cookies%; }" "$PRIVATE"
oversized "an ordinary request after them" 200 "$PRIVATE"
end_phase - 1
check_alive oversized

# Web requests the server decided so far, by its metrics.
decisions() {
  curl -s --max-time 5 "http://127.0.0.1:$METRICS_PORT/metrics" |
    awk '$1 ~ /^dxqor_authz_decisions_total/ { n += $2 } END { printf "%d\n", n }'
}
DECISIONS_BEFORE=$(decisions)
start_phase after "$PHASE"
end_phase - 1
check_alive after
DECIDED=$(( $(decisions) - DECISIONS_BEFORE ))
ANSWERED=$(awk -F'|' '{ print $4 + 0 }' <<<"${ROWS[-1]}")
[ "$DECIDED" -lt "$ANSWERED" ] ||
  goal_failed "after: the server decided $DECIDED requests of $ANSWERED answered 200; the decision cache kept none"
read -r _ CHILD_RSS_AFTER CHILD_MAX_AFTER < <(children_rss)
SERVER_RSS_AFTER=$(rss_of "$AUTHZD_PID")

# Crashes: Apache logs a child that died of a signal other than ours.
CRASHES=$(grep -c -E 'AH00051|AH00052|Segmentation|Aborted' "$ERROR_LOG")
[ "$CRASHES" -eq 0 ] || goal_failed "$CRASHES crash lines in Apache's error log"

echo "== stopping"
cleanup
AUTHZD_LEFT=0; HTTPD_LEFT=0
running "$AUTHZD_PID" && AUTHZD_LEFT=1
running "$HTTPD_PID" && HTTPD_LEFT=1
[ $((AUTHZD_LEFT + HTTPD_LEFT)) -eq 0 ] || goal_failed "processes left running"
IPC_LEFT=$(ipc_left)
[ "$IPC_LEFT" -eq 0 ] || goal_failed "$IPC_LEFT IPC objects left (keys $KEYS)"

# Beyond noise: more than a quarter and more than 4 MB.
grown() { [ "$2" -gt $(( $1 + $1 / 4 )) ] && [ "$2" -gt $(( $1 + 4096 )) ]; }
grown "$CHILD_RSS_BEFORE" "$CHILD_RSS_AFTER" && goal_failed "Apache children grew from $CHILD_RSS_BEFORE kB to $CHILD_RSS_AFTER kB"
grown "$SERVER_RSS_BEFORE" "$SERVER_RSS_AFTER" && goal_failed "dxqor-authzd grew from $SERVER_RSS_BEFORE kB to $SERVER_RSS_AFTER kB"

MODE=full; [ $SHORT -eq 0 ] || MODE=short
TABLE=$(
  echo "Form: $MODE; answer-wait-limit $ANSWER_WAIT s, retry-limit $RETRIES, refresh-wait-limit $REFRESH_WAIT s; phases of $PHASE s (the stop: $STOP_FOR s), wrk $CONNECTIONS connections on 2 threads; a hang is a request not completed within $BOUND s."
  echo
  echo "| Phase | Requests answered | 200 | 503 | 413 | Other | Socket errors | Probe 200 | Hangs | Longest | Time to 200 | 200 after |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${ROWS[@]}"
  echo
  echo "Policy reloads: $reloads. Apache children killed: $killed. From the restart in \"server killed\" on, the decision cache is on (lifetime 5 s): in \"after\" the server decided $DECIDED of $ANSWERED requests answered 200."
  echo
  echo "| Oversized request | Status | Log line naming the limit |"
  echo "|---|---|---|"
  printf '%s\n' "${OVERSIZE_ROWS[@]}"
  echo
  echo "| Resource | Before | After |"
  echo "|---|---|---|"
  echo "| Apache child RSS, mean (max) | $CHILD_RSS_BEFORE kB ($CHILD_MAX_BEFORE kB) | $CHILD_RSS_AFTER kB ($CHILD_MAX_AFTER kB) |"
  echo "| dxqor-authzd RSS (restarted server; first one $SERVER_RSS_FIRST kB) | $SERVER_RSS_BEFORE kB | $SERVER_RSS_AFTER kB |"
  echo "| IPC objects of this run's server ID left | - | $IPC_LEFT |"
  echo "| Processes left (server, Apache) | - | $AUTHZD_LEFT, $HTTPD_LEFT |"
  echo "| Crash lines in Apache's log | - | $CRASHES |"
)
echo
echo "$TABLE"
echo

if [ $SHORT -eq 0 ] && [ -f "$DOC" ] && grep -q '<!-- reliability-table -->' "$DOC"; then
  MODEL=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
  {
    echo "Run $(date -u '+%Y-%m-%d %H:%M UTC') on $(nproc) CPUs ($MODEL), Linux $(uname -r); result: $([ $fail -eq 0 ] && echo passed || echo FAILED)."
    echo
    echo "$TABLE"
  } > "$DIR/table.md"
  awk -v table="$DIR/table.md" '
    /<!-- reliability-table -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
    /<!-- end reliability-table -->/ { skip = 0 }
    !skip' "$DOC" > "$DIR/doc.md" && cp "$DIR/doc.md" "$DOC"
  echo "table written to $DOC"
fi

if [ $fail -ne 0 ]; then
  echo "reliability FAILED:"
  printf '  %s\n' "${failures[@]}"
  exit 1
fi
[ "$DIR" = "$OUT/reliability" ] || rm -rf "$DIR"
echo "reliability passed"

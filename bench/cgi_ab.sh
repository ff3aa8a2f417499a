#!/usr/bin/env bash
# cgi_ab.sh - the two CGI rows of peers.sh (ab -c10 on the shell and the compiled program)
# for one or more tpws binaries and busybox httpd, measured in turn in the same run, round
# after round, so that a change can be judged on a shared machine.
#
# usage: bench/cgi_ab.sh [-r ROUNDS] [-n REQUESTS] [--no-busybox] BINARY...
# Servers run under `taskset -c $SERVER_CPUS` (default 0-4), ab under `taskset -c
# $CLIENT_CPUS` (default 5-9); tpws listens on 127.0.0.1:18310+i, busybox on 18301. Every ab
# run is bounded by -n and -t. Prints one line per run (round, server, row, requests/s, failed
# requests), then the median of each server's row over the rounds.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=${BENCH_ROOT:-/tmp/tpws-bench/root}
SERVER_CPUS=${SERVER_CPUS:-0-4}
CLIENT_CPUS=${CLIENT_CPUS:-5-9}
ROUNDS=3 N=3000 BUSYBOX=1
while [ $# -gt 0 ]; do
  case $1 in
    -r) ROUNDS=$2; shift 2;;
    -n) N=$2; shift 2;;
    --no-busybox) BUSYBOX=0; shift;;
    *) break;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [-r ROUNDS] [-n N] [--no-busybox] BINARY..." >&2; exit 2; }
WORK=$(mktemp -d /tmp/cgi_ab.XXXXXX)
source "$HERE/server_steps.sh"
trap 'stop; rm -rf "$WORK"' EXIT

measure() {  # name port sh-url c-url
  for row in sh c; do
    local url=$3; [ $row = c ] && url=$4
    local out
    out=$(timeout 60 taskset -c "$CLIENT_CPUS" ab -q -n "$N" -c 10 -t 30 -s 10 \
      "http://127.0.0.1:$2$url" 2>&1)
    local rps fail
    rps=$(awk '/^Requests per second/ {print $4}' <<<"$out")
    fail=$(awk '/^Failed requests/ {f=$3} /^Non-2xx/ {f+=$3} END {print f+0}' <<<"$out")
    printf '%s\t%s\t%s\t%s\tfail=%s\n' "$round" "$1" "$row" "${rps:-FAIL}" "$fail" |
      tee -a "$WORK/runs.tsv"
  done
}

for round in $(seq "$ROUNDS"); do
  if [ "$BUSYBOX" = 1 ]; then
    : > "$WORK/httpd.conf"
    taskset -c "$SERVER_CPUS" busybox httpd -f -p 127.0.0.1:18301 -h "$ROOT" \
      -c "$WORK/httpd.conf" > "$WORK/busybox.log" 2>&1 & SPID=$!
    wait_port 18301 && measure busybox 18301 /cgi-bin/hello-sh.cgi /cgi-bin/hello-c.cgi
    stop
  fi
  i=0
  for bin in "$@"; do
    port=$((18310 + i)); i=$((i + 1))
    taskset -c "$SERVER_CPUS" "$bin" --headless --port $port --root "$ROOT" \
      --listen 127.0.0.1 --registry "$WORK/tpws$i.reg" > "$WORK/tpws$i.log" 2>&1 & SPID=$!
    wait_port $port && measure "tpws$i" $port '/cgi-bin/hello-sh.bat?' '/cgi-bin/hello-c.exe?'
    stop
  done
done
echo "median over $ROUNDS rounds:"
sort -k2,2 -k3,3 -k4,4g "$WORK/runs.tsv" | awk -F'\t' '
  { k = $2 "\t" $3; v[k, ++n[k]] = $4; if (!(k in seen)) { seen[k] = 1; order[++m] = k } }
  END { for (i = 1; i <= m; i++) { k = order[i]; c = n[k]
          med = (c % 2) ? v[k, (c + 1) / 2] : (v[k, c / 2] + v[k, c / 2 + 1]) / 2
          printf "%s\t%.0f\n", k, med } }'

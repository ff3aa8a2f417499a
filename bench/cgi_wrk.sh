#!/usr/bin/env bash
# cgi_wrk.sh - the goal row of the shell CGI program (wrk -t4 -c10, every request on a new
# connection) for busybox httpd and one or more tpws binaries, interleaved: each round runs
# every server once, the order turned by one each round, so that a change is judged against
# the others of the same round on a shared machine. Prints every run, then each server's
# median and the median of its same-round ratios to busybox httpd, and the CPU time of each
# run per request: the server's own threads (utime + stime of its /proc stat) and its reaped
# children (cutime + cstime: the programs, and for busybox its per-connection processes), and
# how idle the server CPUs were (/proc/stat).
#
# usage: bench/cgi_wrk.sh [-r ROUNDS] [-d SECONDS] [--path PATH] BINARY...
#   SERVER_CPUS (default 0-3) and CLIENT_CPUS (default 4-7) pin the servers and wrk. tpws
#   listens on 127.0.0.1:18330+i, busybox on 18329; every wrk run is bounded by -d and timeout.
set -uo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=${BENCH_ROOT:-/tmp/tpws-bench/root}
SERVER_CPUS=${SERVER_CPUS:-0-3}
CLIENT_CPUS=${CLIENT_CPUS:-4-7}
ROUNDS=5 SECONDS_EACH=5 URLPATH='/cgi-bin/hello-sh.bat?'
while (($#)); do
  case $1 in
    -r) ROUNDS=$2; shift 2;;
    -d) SECONDS_EACH=$2; shift 2;;
    --path) URLPATH=$2; shift 2;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d'; exit 0;;
    *) break;;
  esac
done
(($#)) || { echo "usage: $0 [-r ROUNDS] [-d SECONDS] [--path PATH] BINARY..." >&2; exit 2; }
for tool in wrk busybox curl; do command -v $tool > /dev/null || { echo "needs $tool" >&2; exit 1; }; done
[[ -x $ROOT/cgi-bin/hello-sh.cgi ]] || "$HERE/mkroot.sh" "$ROOT" >&2 || exit 1
WORK=$(mktemp -d /tmp/cgi_wrk.XXXXXX)
source "$HERE/server_steps.sh"
trap 'stop; rm -rf "$WORK"' EXIT

# The CPU time of a process so far, in clock ticks: its own threads, and its reaped children.
proc_times() { awk '{sub(/^.*\) /, ""); print $12 + $13, $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo "0 0"; }
# Idle and total ticks of the server CPUs, summed.
NCPU=$(taskset -c "$SERVER_CPUS" nproc)
cpus_idle() {
  local list
  list=$(taskset -c "$SERVER_CPUS" python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))')
  awk -v l="$list" 'BEGIN { n = split(l, c, " "); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    $1 in want { idle += $5 + $6; for (i = 2; i <= 9; i++) all += $i } END { print idle, all }' /proc/stat
}

NAMES=(busybox) CMDS=("busybox")
i=0
for bin in "$@"; do NAMES+=("tpws$i:$(basename "$(dirname "$(dirname "$bin")")")"); CMDS+=("$bin"); i=$((i + 1)); done
COUNT=${#NAMES[@]}

run_one() {  # index round
  local k=$1 port url
  if ((k == 0)); then
    port=18329 url=${URLPATH_BUSYBOX:-/cgi-bin/hello-sh.cgi}
    : > "$WORK/httpd.conf"
    taskset -c "$SERVER_CPUS" busybox httpd -f -p 127.0.0.1:$port -h "$ROOT" \
      -c "$WORK/httpd.conf" > "$WORK/busybox.log" 2>&1 & SPID=$!
  else
    port=$((18329 + k)) url=$URLPATH
    taskset -c "$SERVER_CPUS" "${CMDS[$k]}" --headless --port $port --root "$ROOT" \
      --listen 127.0.0.1 --registry "$WORK/tpws$k.reg" > "$WORK/tpws$k.log" 2>&1 & SPID=$!
  fi
  if wait_port $port; then
    local before idle0
    before=$(proc_times "$SPID") idle0=$(cpus_idle)
    # busybox answers a CGI program without a length, which wrk counts as complete and also as
    # a read error: count.lua counts such answers, so that what is left of the read errors is
    # a connection that broke before its answer was whole.
    timeout $((SECONDS_EACH + 30)) taskset -c "$CLIENT_CPUS" wrk -t4 -c10 -d"${SECONDS_EACH}s" \
      -H 'Connection: close' -s "$HERE/count.lua" "http://127.0.0.1:$port$url" > "$WORK/wrk.out" 2>&1
    awk -v r="$2" -v n="${NAMES[$k]}" -v load="$(cut -d' ' -f1 /proc/loadavg)" '
      /^Requests\/sec:/ {rps = $2}
      /Socket errors:/ {gsub(/,/, ""); c = $4; rd = $6; w = $8; t = $10}
      /Non-2xx or 3xx responses:/ {bad = $5}
      /^answers ended by close:/ {eof = $5}
      END {rd -= eof; if (rd < 0) rd = 0
           printf "%s\t%s\t%s\tfail=%d\tload=%s\n", r, n, rps == "" ? "FAIL" : rps, c + rd + w + t + bad, load}' \
      "$WORK/wrk.out" > "$WORK/line"
    local after idle1 requests
    after=$(proc_times "$SPID") idle1=$(cpus_idle)
    requests=$(awk '/ requests in / {print $1}' "$WORK/wrk.out")
    awk -v b="$before" -v a="$after" -v i0="$idle0" -v i1="$idle1" -v n="${requests:-0}" \
      -v hz="$(getconf CLK_TCK)" -v ncpu="$NCPU" '
      { split(b, x, " "); split(a, y, " "); split(i0, p, " "); split(i1, q, " ")
        own = n ? (y[1] - x[1]) / hz / n * 1e6 : 0; kids = n ? (y[2] - x[2]) / hz / n * 1e6 : 0
        idle = (q[2] - p[2]) > 0 ? 100 * (q[1] - p[1]) / (q[2] - p[2]) : 0
        printf "%s\town_us=%.0f\tchildren_us=%.0f\tidle=%.1f%%\n", $0, own, kids, idle }' \
      "$WORK/line" | tee -a "$WORK/runs.tsv"
  else
    echo "${NAMES[$k]} did not answer on port $port" >&2
  fi
  stop
}

for round in $(seq "$ROUNDS"); do
  for j in $(seq 0 $((COUNT - 1))); do run_one $(((j + round - 1) % COUNT)) "$round"; done
done
echo "median over $ROUNDS rounds (requests/s, the median of the same-round ratios to busybox, CPU us per request, idle %):"
awk -F'\t' '
  function median(a, c,   i, j, t) {
    for (i = 2; i <= c; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return (c % 2) ? a[(c + 1) / 2] : (a[c / 2] + a[c / 2 + 1]) / 2 }
  { rps[$1, $2] = $3; for (f = 6; f <= NF; f++) { split($f, kv, "="); sub(/%/, "", kv[2]); x[kv[1], $1, $2] = kv[2] } if (!($2 in seen)) { seen[$2] = 1; order[++m] = $2 } if ($1 > rounds) rounds = $1 }
  END {
    for (i = 1; i <= m; i++) {
      n = order[i]; c = 0; q = 0; delete v; delete w
      for (r = 1; r <= rounds; r++) {
        if ((r, n) in rps) v[++c] = rps[r, n]
        if ((r, n) in rps && (r, "busybox") in rps && rps[r, "busybox"] > 0) w[++q] = rps[r, n] / rps[r, "busybox"]
      }
      lo = hi = v[1]; for (k = 1; k <= c; k++) { if (v[k] < lo) lo = v[k]; if (v[k] > hi) hi = v[k] }
      line = sprintf("%-24s %8.0f  (%.0f-%.0f)  ratio %.2f", n, median(v, c), lo, hi, q ? median(w, q) : 0)
      split("own_us children_us idle", keys, " ")
      for (kk = 1; kk <= 3; kk++) {
        c2 = 0; delete u
        for (r = 1; r <= rounds; r++) if ((keys[kk], r, n) in x) u[++c2] = x[keys[kk], r, n]
        if (c2) line = line sprintf("  %s %.1f", keys[kk], median(u, c2))
      }
      print line
    }
  }' "$WORK/runs.tsv"

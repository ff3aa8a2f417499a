#!/usr/bin/env bash
# syscalls.sh - the system calls tpws makes per request, counted with strace.
#
# Starts tpws on 127.0.0.1 (port 18097, the bench web root, a fresh settings file), lets a few
# requests warm it up, attaches `strace -c -f` to all of its threads, sends N requests for
# each URL path one at a time (ab -c 1, a new connection each), detaches, and prints the
# calls per request, the total and the ten most frequent. Nothing else may talk to the
# server meanwhile, so the counts are the requests' own (and those of the server's timers).
# strace -f follows the CGI programs the server starts as well: a CGI row counts the
# program's own calls too.
#
# usage: bench/syscalls.sh [--bin TPWS] [-n N] [--args "TPWS OPTIONS"] [-H HEADER] [PATH...]
#   --bin TPWS   the binary (default: build/bench/app/tpws of this checkout)
#   -n N         requests per path (default 2000)
#   --args ARGS  more options for tpws, e.g. "--threads 1"
#   -H HEADER    a header for every request, e.g. "If-Modified-Since: Fri, 01 Jan 2038 00:00:00 GMT"
#                for 304 answers (repeatable)
#   PATH...      URL paths (default: /index.html /list1000/ "/cgi-bin/hello-c.exe?")
# Environment: BENCH_BASE (default /tmp/tpws-bench), as for run.sh; the root is built by
# mkroot.sh when it is missing.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
BASE=${BENCH_BASE:-/tmp/tpws-bench}
BIN=$TOP/build/bench/app/tpws N=2000 ARGS="" PORT=18097 PATHS=() HEADERS=()
while (($#)); do
  case $1 in
    --bin) BIN=$2; shift 2;;
    -n) N=$2; shift 2;;
    --args) ARGS=$2; shift 2;;
    -H) HEADERS+=(-H "$2"); shift 2;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d'; exit 0;;
    *) PATHS+=("$1"); shift;;
  esac
done
((${#PATHS[@]})) || PATHS=(/index.html /list1000/ "/cgi-bin/hello-c.exe?")
for tool in strace ab curl; do command -v $tool > /dev/null || { echo "needs $tool" >&2; exit 1; }; done
[[ -x $BIN ]] || { echo "no tpws binary at $BIN (bench/run.sh --check builds one)" >&2; exit 1; }
[[ -s $BASE/root/index.html ]] || "$HERE/mkroot.sh" "$BASE/root" >&2 || exit 1

RUN=$BASE/run/syscalls
mkdir -p "$RUN"; rm -f "$RUN/registry.reg"
# shellcheck disable=SC2086  # ARGS is a list of options
"$BIN" --headless --root "$BASE/root" --port $PORT --registry "$RUN/registry.reg" $ARGS \
  > "$RUN/server.log" 2>&1 &
SPID=$! TPID=""
trap '[[ -n $TPID ]] && kill -INT $TPID 2>/dev/null; kill $SPID 2>/dev/null; wait 2>/dev/null' EXIT
for ((i = 0; i < 100; i++)); do
  curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/index.html" && break
  kill -0 $SPID 2>/dev/null || { echo "tpws did not start (see $RUN/server.log)" >&2; exit 1; }
  sleep 0.1
done

printf '%-28s %10s %8s  %s\n' path requests "calls/req" "most frequent calls per request"
for path in "${PATHS[@]}"; do
  url="http://127.0.0.1:$PORT$path"
  timeout 60 ab -q -n 50 -c 1 "${HEADERS[@]}" "$url" > /dev/null 2>&1   # warm up caches before counting
  strace -c -f -p $SPID -o "$RUN/strace.txt" 2> /dev/null & TPID=$!
  sleep 1   # strace attaches to every thread before the first request
  out=$(timeout 300 ab -q -n "$N" -c 1 -s 20 "${HEADERS[@]}" "$url" 2>&1)
  done_n=$(awk '/^Complete requests:/{print $3}' <<<"$out")
  kill -INT $TPID; wait $TPID 2>/dev/null; TPID=""
  # strace -c: "% time  seconds  usecs/call  calls  [errors]  syscall", a dashed line, the
  # calls, a dashed line, the total; the count of calls is the fourth field.
  total=$(awk '$NF == "total" {print $4}' "$RUN/strace.txt")
  top=$(awk '/^-/ {sep++; next} sep == 1 {print $4, $NF}' "$RUN/strace.txt" | sort -rn | head -10 |
        awk -v n="${done_n:-0}" '{printf "%s%s %.1f", (NR > 1 ? ", " : ""), $2, $1 / n}')
  if [[ ${done_n:-0} == 0 || -z $total ]]; then printf '%-28s no request completed\n' "$path"; continue; fi
  printf '%-28s %10d %8.1f  %s\n' "$path" "$done_n" "$(awk -v t="$total" -v n="$done_n" 'BEGIN{print t / n}')" "$top"
done

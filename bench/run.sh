#!/usr/bin/env bash
# run.sh - the tpws benchmark in one command.
#
# Builds tpws (Release), builds the web root, then runs peers.sh: every peer server and tpws
# are measured one after the other in the same run, by the same probes and the same loads
# (ab, wrk, curl, getbench, hyperfine; all on 127.0.0.1, every load bounded in count and
# time). Prints peers.sh's tables, then the ratio tpws/peer for every row.
#
# usage: bench/run.sh [options] [peers.sh options]
#   --quick          smoke test (1-3 min): small counts, no 1 GB file, short wrk runs
#   --peers LIST     comma list of peers (nginx1,nginxauto,lighttpd,busybox,minihttpd,python;
#                    "none" = tpws alone); default: every peer installed
#   --build DIR      CMake build folder for tpws (default: <checkout>/build/bench, git-ignored)
#   --port N         port for tpws (default 18090; the peers use 18081-18086)
#   -h, --help       this text
# Every other option goes to peers.sh as it is (see bench/peers.sh --help), e.g. --no-big,
# --no-refs, --server-cpus 0, --client-cpus 1-3, --check.
#
# Environment: BENCH_BASE (default /tmp/tpws-bench) holds root/, run/ and results/.
# Results: $BENCH_BASE/results/<timestamp>/ (report.txt, ratios.txt, results.tsv, raw/ ...).
#
# As root, missing Debian packages are installed with apt-get. Otherwise the apt-get line is
# printed: the script stops when the build or the load tools are missing, and goes on
# without the peers that are missing.
set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
TOP=$(cd "$HERE/.." && pwd)
BASE=${BENCH_BASE:-/tmp/tpws-bench}
BUILD=$TOP/build/bench
PORT=18090
PASS=()

while (($#)); do
  case $1 in
    --quick) PASS+=(--quick); shift;;
    --peers) PASS+=(--peers "$2"); shift 2;;
    --build) BUILD=$2; shift 2;;
    --port) PORT=$2; shift 2;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d'; exit 0;;
    --ours|--ours-name|--ours-cgi-sh|--ours-cgi-c|--out|--root)
      echo "run.sh sets $1 itself; call bench/peers.sh directly to choose it" >&2; exit 2;;
    *) PASS+=("$1"); shift;;
  esac
done

# ---------------------------------------------------------------- packages
. "$TOP/scripts/deps.sh"
# Without these nothing can be built or measured.
need_packages "${BUILD_PACKAGES[@]}" gcc curl apache2-utils wrk bsdextrautils iproute2 procps \
  util-linux coreutils
# The peers and the reference tools: a missing one is skipped by peers.sh.
OPTIONAL=(nginx lighttpd busybox mini-httpd python3 hyperfine iperf3 netcat-openbsd)
missing=()
for pkg in "${OPTIONAL[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -eq 0 ]; then
    need_packages "${missing[@]}"
  else
    echo "Some peers or reference tools are missing and will be skipped. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
  fi
fi

# ---------------------------------------------------------------- tpws
echo "[$(date +%T)] building tpws (Release) in $BUILD" >&2
mkdir -p "$BASE"
if ! { cmake -S "$TOP" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTPWS_TESTS=OFF > "$BASE/cmake.log" 2>&1 &&
       cmake --build "$BUILD" -j"$(nproc)" --target tpws >> "$BASE/cmake.log" 2>&1; }; then
  tail -20 "$BASE/cmake.log" >&2
  echo "tpws did not build (full log: $BASE/cmake.log)" >&2
  exit 1
fi
TPWS=$BUILD/app/tpws
[[ -x $TPWS ]] || { echo "no tpws binary at $TPWS" >&2; exit 1; }

# ---------------------------------------------------------------- root and run
"$HERE/mkroot.sh" "$BASE/root" >&2 || { echo "could not build the web root" >&2; exit 1; }
# A fresh settings file each run, so that nothing stored by an earlier run applies.
REG=$BASE/run/tpws/registry.reg
mkdir -p "$BASE/run/tpws"
rm -f "$REG" "$REG.lock"
OUT=$BASE/results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$OUT"
{
  echo "tpws: $TPWS ($("$TPWS" --version 2>&1 | head -1))"
  echo "tpws commit: $(git -C "$TOP" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$TOP" diff --quiet HEAD -- 2>/dev/null || echo ' (work tree differs)')"
  echo "build type: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$BUILD/CMakeCache.txt")"
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')  nproc: $(nproc)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$OUT/tpws.txt"

OURS="$(printf %q "$TPWS") --headless --listen 127.0.0.1 --root {root} --port {port} --registry $(printf %q "$REG")"
BENCH_BASE=$BASE "$HERE/peers.sh" "${PASS[@]}" --root "$BASE/root" --out "$OUT" \
  --ours "$OURS" "$PORT" --ours-name tpws \
  --ours-cgi-sh '/cgi-bin/hello-sh.bat?' --ours-cgi-c '/cgi-bin/hello-c.exe?' | tee "$OUT/report.txt"
rc=${PIPESTATUS[0]}
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/tpws.txt"

# ---------------------------------------------------------------- ratios
# One line per measured column of results.tsv, one column per peer: tpws's value divided by
# the peer's. "a+b" memory values (a master process and its workers) count as their sum; a
# value with failed requests is marked "!"; "-" = no number on one side.
ratios() {
  awk -F'\t' '
    function num(v,   parts, n, i, s) {
      if (v !~ /^[0-9.]+(\+[0-9.]+)*/) return ""
      sub(/[^0-9.+].*$/, "", v)
      n = split(v, parts, "+"); s = 0
      for (i = 1; i <= n; i++) s += parts[i]
      return s
    }
    NR == 1 { for (i = 1; i <= NF; i++) name[i] = $i; cols = NF; next }
    { rows++; peer[rows] = $1; for (i = 1; i <= cols; i++) val[rows, i] = $i
      if ($1 == "tpws") me = rows }
    END {
      if (!me) { print "tpws has no row in the results"; exit 1 }
      skip["peer"]; skip["ab_runs"]; skip["ab_fail"]; skip["wrk_err"]; skip["wrk8_err"]
      skip["c1000_ok/n"]; skip["c1000_fail"]; skip["c1000_non2xx"]
      line = sprintf("%-24s\t%s\t%s", "row", "better", "tpws")
      for (r = 1; r <= rows; r++) if (r != me) line = line "\t" peer[r]
      print line
      for (i = 2; i <= cols; i++) {
        if (name[i] in skip) continue
        lower = (name[i] ~ /RSS|_kB/)
        mine = val[me, i]
        line = sprintf("%-24s\t%s\t%s", name[i], lower ? "lower" : "higher", mine == "" ? "-" : mine)
        a = num(mine)
        for (r = 1; r <= rows; r++) {
          if (r == me) continue
          b = num(val[r, i])
          if (a == "" || b == "" || b == 0) cell = "-"
          else {
            cell = sprintf("%.2f", a / b)
            if (mine ~ /fail/ || val[r, i] ~ /fail/) cell = cell "!"
          }
          line = line "\t" cell
        }
        print line
      }
    }' "$OUT/results.tsv" | column -t -s $'\t'
}
if [[ -s $OUT/results.tsv ]] && ! grep -q -- '--check' <<<"${PASS[*]:-}"; then
  {
    echo
    echo "### ratios tpws/peer, same run ($OUT)"
    echo "higher-is-better rows: above 1 = tpws faster; lower-is-better rows (memory): below 1 = tpws smaller"
    ratios
  } | tee "$OUT/ratios.txt"
fi
exit "$rc"

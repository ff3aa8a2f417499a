#!/usr/bin/env bash
# run.sh - the tpws benchmark in one command.
#
# Builds tpws (Release), builds the web root, then runs peers.sh. By default it measures the
# rows of the performance goals (the 1 KiB file, one 1 GiB download, the 1,000-entry listing,
# the shell CGI program, the memory after one request, a page of 120 assets in headless
# Chromium) for tpws, nginx with a worker per server CPU, lighttpd, busybox httpd and
# `ceiling`, every server in turn, over repeated rounds, and prints each row's median per
# server and the ratios of the goals (bench/goals.py). All traffic is on 127.0.0.1, and
# every load is bounded in count and time.
#
# usage: bench/run.sh [options] [peers.sh options]
#   --rounds N       rounds of the goal rows (default 5; 2 with --quick)
#   --quick          smoke test: 2 s loads instead of 5 s and 2 rounds (about 3 min); with
#                    --all-rows: small counts, no 1 GB file, no references
#   --all-rows       every row of peers.sh instead, one pass over the servers (13 min for 4
#                    peers and tpws), then the ratio tpws/peer for every row
#   --peers LIST     comma list of peers (nginx1,nginxauto,lighttpd,lighttpdnoka,busybox,
#                    minihttpd,python,ceiling; "none" = tpws alone); default: for the goal
#                    rows nginxauto,lighttpd,lighttpdnoka,busybox,ceiling, for --all-rows
#                    every classic peer installed
#   --build DIR      CMake build folder for tpws (default: <checkout>/build/bench, git-ignored)
#   --port N         port for tpws (default 18090; the peers use 18081-18088)
#   --ab REV         A/B mode: no peers; build commit REV in a temporary git worktree under
#                    $BENCH_BASE (removed afterwards), then measure this checkout's build (A)
#                    and REV's (B) in turn, A B A B, on the same rows, and print the ratio
#                    A/B per row and the median over the rows
#   --ab-rounds N    in A/B mode, the number of A B rounds (default 2)
#   --ab-threads N   in A/B mode, give a build whose --help lists --threads the option
#                    "--threads N" (default 1; "default" = leave it out)
#   --callgrind REV  instructions per request instead of a load: build REV as --ab does and
#                    run bench/callgrind.sh on this checkout's build and REV's (with
#                    --threads 1, the 1 KiB file; see bench/callgrind.sh --help)
#   --callgrind-args ARGS  more options for callgrind.sh, e.g. "-n 2000 --path /list1000/"
#   -h, --help       this text
# Every other option goes to peers.sh as it is (see bench/peers.sh --help), e.g. --no-big,
# --no-refs, --server-cpus 0, --client-cpus 1-3, --no-pin, --check. By default the servers
# get the lower half of the CPUs this run may use and the clients the upper half.
#
# When the binary's --help lists --listen, tpws is started with --listen 127.0.0.1, as the
# peers are; when it lists --threads, the --threads rows are measured.
#
# Environment: BENCH_BASE (default /tmp/tpws-bench) holds root/, run/ and results/;
# BENCH_JOBS (default: nproc) is the number of parallel build jobs.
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
AB_REV="" AB_THREADS=1 AB_ROUNDS=2
ALL_ROWS=0 CG_REV="" CG_ARGS=""

while (($#)); do
  case $1 in
    --quick) PASS+=(--quick); shift;;
    --peers) PASS+=(--peers "$2"); shift 2;;
    --build) BUILD=$2; shift 2;;
    --port) PORT=$2; shift 2;;
    --ab) AB_REV=$2; shift 2;;
    --ab-threads) AB_THREADS=$2; shift 2;;
    --ab-rounds) AB_ROUNDS=$2; shift 2;;
    --all-rows) ALL_ROWS=1; shift;;
    --rounds) PASS+=(--rounds "$2"); shift 2;;
    --callgrind) CG_REV=$2; shift 2;;
    --callgrind-args) CG_ARGS=$2; shift 2;;
    -h|--help) sed -n '2,/^set -uo/p' "$0" | sed '$d'; exit 0;;
    --ours|--ours-name|--ours-cgi-sh|--ours-cgi-c|--ours-threads|--ours-args|--out|--root)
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
# Node.js and npm (for the browser row) come with the machine, not always from Debian: they
# are looked for as commands (setup_browser), not as packages.
OPTIONAL=(nginx lighttpd busybox mini-httpd python3 hyperfine iperf3 netcat-openbsd chromium
          valgrind strace)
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

# The browser row drives Debian's Chromium with puppeteer-core from npm, installed under
# build/ (git-ignored), never with a browser of its own.
BROWSER_DIR=$TOP/build/bench-browser
setup_browser() {
  [[ -d $BROWSER_DIR/node_modules/puppeteer-core ]] && return 0
  if ! command -v npm > /dev/null || [[ ! -x /usr/bin/chromium ]]; then
    echo "no npm or no /usr/bin/chromium: the browser row reads n/a" >&2; return 0
  fi
  mkdir -p "$BROWSER_DIR"
  [[ -s $BROWSER_DIR/package.json ]] || echo '{"name": "tpws-bench-browser", "private": true}' > "$BROWSER_DIR/package.json"
  echo "[$(date +%T)] installing puppeteer-core in $BROWSER_DIR" >&2
  (cd "$BROWSER_DIR" && PUPPETEER_SKIP_DOWNLOAD=1 timeout 300 npm install --no-audit --no-fund \
    puppeteer-core@24 > npm.log 2>&1) || echo "npm could not install puppeteer-core (see $BROWSER_DIR/npm.log): the browser row reads n/a" >&2
}
export BENCH_NODE_MODULES=$BROWSER_DIR/node_modules

# ---------------------------------------------------------------- tpws
# build_tpws SOURCE BUILD: a Release build of the server alone; the log is $BASE/cmake.log
build_tpws() {
  echo "[$(date +%T)] building tpws (Release) from $1 in $2" >&2
  if ! { cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DTPWS_TESTS=OFF > "$BASE/cmake.log" 2>&1 &&
         cmake --build "$2" -j"${BENCH_JOBS:-$(nproc)}" --target tpws >> "$BASE/cmake.log" 2>&1; }; then
    tail -20 "$BASE/cmake.log" >&2
    echo "tpws did not build from $1 (full log: $BASE/cmake.log)" >&2
    return 1
  fi
  [[ -x $2/app/tpws ]] || { echo "no tpws binary at $2/app/tpws" >&2; return 1; }
}
# has_option BINARY OPTION: the binary's --help names the option
has_option() { "$1" --help 2>&1 | grep -q -- "$2\b"; }
# ours_args BINARY REGISTRY [THREADS]: the peers.sh options that start this binary as tpws
ours_args() {
  local bin=$1 reg=$2 cmd
  cmd="$(printf %q "$bin") --headless --root {root} --port {port} --registry $(printf %q "$reg")"
  # The peers listen on 127.0.0.1 only; so does tpws when it can be told to.
  has_option "$bin" --listen && cmd+=" --listen 127.0.0.1"
  OURS_ARGS=(--ours "$cmd" "$PORT" --ours-cgi-sh '/cgi-bin/hello-sh.bat?' --ours-cgi-c '/cgi-bin/hello-c.exe?')
  if has_option "$bin" --threads; then
    OURS_ARGS+=(--ours-threads)
    [[ -n ${3:-} && $3 != default ]] && OURS_ARGS+=(--ours-args "--threads $3")
  fi
}
# describe BINARY SOURCE BUILD: what was measured, for tpws.txt
describe() {
  echo "binary: $1 ($("$1" --version 2>&1 | head -1))"
  echo "commit: $(git -C "$2" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$2" diff --quiet HEAD -- 2>/dev/null || echo ' (work tree differs)')"
  echo "build type: $(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$3/CMakeCache.txt")"
  echo "options: $(has_option "$1" --threads && echo --threads || echo 'no --threads'), $(has_option "$1" --listen && echo --listen || echo 'no --listen')"
}

mkdir -p "$BASE"
build_tpws "$TOP" "$BUILD" || exit 1
TPWS=$BUILD/app/tpws

AB_SRC=""
cleanup() {
  [[ -n $AB_SRC && -d $AB_SRC ]] && git -C "$TOP" worktree remove --force "$AB_SRC" 2>/dev/null
  [[ -n $AB_SRC ]] && rm -rf "$AB_SRC"
}
trap cleanup EXIT
trap 'exit 130' INT TERM   # so that the worktree is removed on Ctrl+C as well
if [[ -n $CG_REV ]]; then
  [[ -z $AB_REV ]] || { echo "--ab and --callgrind: one at a time" >&2; exit 2; }
  AB_REV=$CG_REV
fi
if [[ -n $AB_REV ]]; then
  AB_SHA=$(git -C "$TOP" rev-parse --verify --quiet "$AB_REV^{commit}") || {
    echo "--ab $AB_REV: no such commit" >&2; exit 2; }
  AB_SRC=$BASE/ab-${AB_SHA:0:10}
  cleanup   # a tree left by a run that was killed
  git -C "$TOP" worktree add --detach "$AB_SRC" "$AB_SHA" > /dev/null 2>&1 || {
    echo "could not make a worktree of $AB_REV in $AB_SRC" >&2; exit 1; }
  build_tpws "$AB_SRC" "$AB_SRC/build/bench" || exit 1
fi

# ---------------------------------------------------------------- root and run
"$HERE/mkroot.sh" "$BASE/root" >&2 || { echo "could not build the web root" >&2; exit 1; }
if [[ -n $CG_REV ]]; then
  # Split into words without pathname expansion: a CGI path ends in "?".
  read -ra cg_args <<<"$CG_ARGS"
  "$HERE/callgrind.sh" "${cg_args[@]}" "$TPWS" "$AB_SRC/build/bench/app/tpws"
  exit
fi
((ALL_ROWS)) || [[ -n $AB_REV ]] || setup_browser
OUT=$BASE/results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$OUT" "$BASE/run/tpws"
# fresh_registry NAME: a new settings file, so that nothing stored by an earlier run applies
fresh_registry() { REG=$BASE/run/tpws/$1.reg; rm -f "$REG" "$REG.lock"; }
{
  describe "$TPWS" "$TOP" "$BUILD"
  [[ -n $AB_REV ]] && { echo "B ($AB_REV):"; describe "$AB_SRC/build/bench/app/tpws" "$AB_SRC" "$AB_SRC/build/bench" | sed 's/^/  /'; }
  echo "cpu: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')  nproc: $(nproc)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
} > "$OUT/tpws.txt"

# ---------------------------------------------------------------- ratios
# The awk functions both tables share: the number in a cell ("a+b" memory values count as
# their sum), which columns are rows, and which way is better.
AWK_LIB='
  function num(v,   parts, n, i, s) {
    if (v !~ /^[0-9.]+(\+[0-9.]+)*/) return ""
    sub(/[^0-9.+].*$/, "", v)
    n = split(v, parts, "+"); s = 0
    for (i = 1; i <= n; i++) s += parts[i]
    return s
  }
  # Columns that describe a row (runs, failures, the mix) rather than measure one.
  function is_row(name) { return name != "peer" && name !~ /(_runs|_fail|_err|_ok\/n|_non2xx|_mix)$/ }
  function lower(name) { return name ~ /RSS|_kB/ }
'
# One line per measured column of results.tsv, one column per peer: tpws's value divided by
# the peer's. A value with failed requests is marked "!"; a mixed-load cell where the peer's
# mix held less (no listings or no CGI) is marked "*"; "-" = no number on one side.
ratios() {
  awk -F'\t' "$AWK_LIB"'
    NR == 1 { for (i = 1; i <= NF; i++) { name[i] = $i; if ($i == "mixed_mix") mixcol = i }; cols = NF; next }
    { rows++; peer[rows] = $1; for (i = 1; i <= cols; i++) val[rows, i] = $i
      if ($1 == "tpws") me = rows }
    END {
      if (!me) { print "tpws has no row in the results"; exit 1 }
      line = sprintf("%-24s\t%s\t%s", "row", "better", "tpws")
      for (r = 1; r <= rows; r++) if (r != me) line = line "\t" peer[r]
      print line
      for (i = 2; i <= cols; i++) {
        if (!is_row(name[i])) continue
        mine = val[me, i]
        line = sprintf("%-24s\t%s\t%s", name[i], lower(name[i]) ? "lower" : "higher", mine == "" ? "-" : mine)
        a = num(mine)
        for (r = 1; r <= rows; r++) {
          if (r == me) continue
          b = num(val[r, i])
          if (a == "" || b == "" || b == 0) cell = "-"
          else {
            cell = sprintf("%.2f", a / b)
            if (mine ~ /fail/ || val[r, i] ~ /fail/) cell = cell "!"
            if (name[i] ~ /^mixed_/ && mixcol && val[me, mixcol] != val[r, mixcol]) cell = cell "*"
          }
          line = line "\t" cell
        }
        print line
      }
    }' "$1" | column -t -s $'\t'
}
# ab_ratios FILE: rows A1 B1 A2 B2 ... Per row: A/B = (A1+A2+...)/(B1+B2+...); score = A/B where higher
# is better and B/A where lower is, so that a score above 1 always means A did better. The
# median is over the rows that have a score.
ab_ratios() {
  awk -F'\t' -v rounds="$AB_ROUNDS" "$AWK_LIB"'
    NR == 1 { for (i = 1; i <= NF; i++) name[i] = $i; cols = NF; next }
    { side = substr($1, 1, 1); for (i = 2; i <= cols; i++) {
        v[side, i] = v[side, i] (v[side, i] == "" ? "" : " ") ($i == "" ? "-" : $i)
        n = num($i); if (n == "") bad[side, i] = 1; else sum[side, i] += n
        if ($i ~ /fail/) failed[i] = 1 } }
    END {
      printf "%s\t%s\t%s\t%s\t%s\t%s\n", "row", "better", "A (" rounds " runs)", "B (" rounds " runs)", "A/B", "score"
      k = 0
      for (i = 2; i <= cols; i++) {
        if (!is_row(name[i])) continue
        # a row that no run of either build measured (left out, or n/a) says nothing
        if (bad["A", i] && bad["B", i] && v["A", i] !~ /[0-9]/ && v["B", i] !~ /[0-9]/) continue
        ratio = "-"; score = "-"
        if (!bad["A", i] && !bad["B", i] && sum["A", i] > 0 && sum["B", i] > 0) {
          ratio = sum["A", i] / sum["B", i]; score = lower(name[i]) ? 1 / ratio : ratio
          scores[++k] = score; ratio = sprintf("%.2f", ratio); score = sprintf("%.2f", score)
          if (failed[i]) score = score "!"
        }
        printf "%s\t%s\t%s\t%s\t%s\t%s\n", name[i], lower(name[i]) ? "lower" : "higher", v["A", i], v["B", i], ratio, score
      }
      # insertion sort: k is a few dozen
      for (i = 2; i <= k; i++) { x = scores[i]; for (j = i - 1; j >= 1 && scores[j] > x; j--) scores[j + 1] = scores[j]; scores[j + 1] = x }
      if (k) printf "median score over %d rows\t\t\t\t\t%.2f\n", k, (k % 2) ? scores[(k + 1) / 2] : (scores[k / 2] + scores[k / 2 + 1]) / 2
      else print "no row has a number on both sides"
    }' "$1" | column -t -s $'\t'
}

# ---------------------------------------------------------------- run
if [[ -z $AB_REV ]] && ! ((ALL_ROWS)); then
  fresh_registry tpws
  ours_args "$TPWS" "$REG"
  BENCH_BASE=$BASE "$HERE/peers.sh" --goals "${PASS[@]}" --root "$BASE/root" --out "$OUT" \
    "${OURS_ARGS[@]}" --ours-name tpws | tee "$OUT/report.txt"
  rc=${PIPESTATUS[0]}
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/tpws.txt"
  exit "$rc"
fi
if [[ -z $AB_REV ]]; then
  fresh_registry tpws
  ours_args "$TPWS" "$REG"
  BENCH_BASE=$BASE "$HERE/peers.sh" "${PASS[@]}" --root "$BASE/root" --out "$OUT" \
    "${OURS_ARGS[@]}" --ours-name tpws | tee "$OUT/report.txt"
  rc=${PIPESTATUS[0]}
  echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/tpws.txt"
  if [[ -s $OUT/results.tsv ]] && ! grep -q -- '--check' <<<"${PASS[*]:-}"; then
    {
      echo
      echo "### ratios tpws/peer, same run ($OUT)"
      sed -n 's/^\(cpus: .*\)/\1/p' "$OUT/env.txt"
      echo "higher-is-better rows: above 1 = tpws faster; lower-is-better rows (memory): below 1 = tpws smaller"
      echo "! = failed requests on one side; * = the peer's mixed load held less (see mixed_mix)"
      ratios "$OUT/results.tsv"
    } | tee "$OUT/ratios.txt"
  fi
  exit "$rc"
fi

# A/B: the two builds alone, four rounds in turn, each with its own results folder.
rc=0
head_done=0
[[ $AB_ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "--ab-rounds $AB_ROUNDS: not a count" >&2; exit 2; }
for ((round = 1; round <= AB_ROUNDS; round++)); do
  for side in A B; do
    if [[ $side == A ]]; then bin=$TPWS; else bin=$AB_SRC/build/bench/app/tpws; fi
    fresh_registry "$side$round"
    ours_args "$bin" "$REG" "$AB_THREADS"
    echo "[$(date +%T)] A/B round $round, $side: $bin" >&2
    BENCH_BASE=$BASE "$HERE/peers.sh" "${PASS[@]}" --peers none --no-refs --root "$BASE/root" \
      --out "$OUT/$side$round" "${OURS_ARGS[@]}" --ours-name "$side$round" > "$OUT/$side$round.report.txt" || rc=1
    if ((!head_done)); then head -1 "$OUT/$side$round/results.tsv" > "$OUT/results.tsv"; head_done=1; fi
    tail -n +2 "$OUT/$side$round/results.tsv" >> "$OUT/results.tsv"
  done
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$OUT/tpws.txt"
{
  echo "### A/B in $OUT"
  echo "A = this checkout: $(sed -n 's/^commit: //p' "$OUT/tpws.txt" | head -1); B = $AB_REV: $(git -C "$TOP" rev-parse --short "$AB_SHA")"
  if [[ $AB_THREADS != default ]] && grep -q 'options: --threads' "$OUT/tpws.txt"; then
    echo "a build whose --help lists --threads ran with --threads $AB_THREADS (its --threads rows aside)"
  fi
  echo "rows that neither build measured are left out"
  sed -n 's/^\(cpus: .*\)/\1/p' "$OUT/A1/env.txt"
  echo "order A B, $AB_ROUNDS rounds; each side's values are shown in order; score above 1 = A better (for memory rows: smaller)"
  echo "! = failed requests in some run of that row (see each round's report: $OUT/<side><round>.report.txt)"
  ab_ratios "$OUT/results.tsv"
  for f in "$OUT"/[AB][0-9]*/notes.txt; do [[ -s $f ]] && { echo; echo "notes of $(basename "$(dirname "$f")"):"; cat "$f"; }; done
} | tee "$OUT/ratios.txt"
exit "$rc"

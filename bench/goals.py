#!/usr/bin/env python3
"""goals.py - the medians of a `peers.sh --goals` run and the ratios of the performance goals.

usage: goals.py [--env env.txt] [--loadavg loadavg.txt] [--ours NAME] rounds.tsv

rounds.tsv has one line per round, server and row (round, server, row, value, failed). For
every row and server this prints the median over the rounds with the lowest and the highest
value, then one line per goal: the project's server against the named peer, the ratio of the
two medians, the range of the ratios of the same round (the servers of one round ran minutes
apart, so a round's ratio is less touched by the machine's other work than the medians), and
whether the median ratio meets the goal. A value measured with failed requests is marked "!".
"""
import argparse
import statistics
import sys
from collections import defaultdict

# row, what it measures, which way is better
ROWS = [
    ("small_1KB_rps", "1 KiB file, wrk -c200, req/s", "higher"),
    ("big_curl_MBps", "one 1 GiB download, curl, MB/s", "higher"),
    ("big_getbench_MBps", "one 1 GiB download, getbench, MB/s", "higher"),
    ("list1000_rps", "listing of 1,000 entries, wrk -c10, req/s", "higher"),
    ("cgi_sh_rps", "CGI shell program, wrk -c10, req/s", "higher"),
    ("mem_private_kB", "after one request: private memory (smaps_rollup) while another "
     "process maps libstdc++ too, as on a desktop, kB", "lower"),
    ("mem_private_alone_kB", "the same with the machine's other processes as they were "
     "(see notes.txt for any that mapped libstdc++), kB", "lower"),
    ("mem_VmRSS_kB", "after one request: VmRSS, kB", "lower"),
    ("browser_ms", "page of 120 assets in Chromium, cache off, load event, ms", "lower"),
]
# goal: label, row, peer, bound, the server of ours that is measured ("" = the plain one,
# "+ka" = the one with --keep-alive when the run had it)
GOALS = [
    ("1 KiB file, against nginx (a worker per CPU)", "small_1KB_rps", "nginxauto", ">= 1.35", ""),
    ("1 KiB file, against ceiling", "small_1KB_rps", "ceiling", ">= 0.8", ""),
    ("one 1 GiB download, curl", "big_curl_MBps", "lighttpd", ">= 1.0", ""),
    ("one 1 GiB download, getbench", "big_getbench_MBps", "lighttpd", ">= 1.0", ""),
    ("listing of 1,000 entries, wrk -c10", "list1000_rps", "nginxauto", ">= 3.0", ""),
    ("CGI, shell program, wrk -c10", "cgi_sh_rps", "busybox", ">= 1.6", ""),
    ("private memory after one request", "mem_private_kB", "lighttpd", "<= 1.2", ""),
    ("the same, no other process mapping libstdc++ (shown, no goal)", "mem_private_alone_kB",
     "lighttpd", "", ""),
    ("VmRSS after one request (shown, no goal)", "mem_VmRSS_kB", "lighttpd", "", ""),
    ("page of 120 assets in Chromium", "browser_ms", "nginxauto", "<= 1.0", "+ka"),
    ("page of 120 assets, against lighttpd without keep-alive", "browser_ms", "lighttpdnoka",
     "", ""),
]


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def fmt(v):
    if v is None:
        return "-"
    return f"{v:,.0f}" if abs(v) >= 100 else f"{v:.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--env")
    ap.add_argument("--loadavg")
    ap.add_argument("--ours", default="tpws")
    ap.add_argument("rounds")
    args = ap.parse_args()

    values = defaultdict(dict)  # (server, row) -> {round: value}
    failed = defaultdict(int)
    other = defaultdict(list)  # (server, row) -> texts that are no number (n/a, FAIL)
    servers, rounds = [], set()
    with open(args.rounds) as f:
        next(f)
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 5:
                continue
            rnd, server, row, value, nfail = parts[:5]
            rounds.add(rnd)
            if server not in servers:
                servers.append(server)
            v = number(value)
            if v is None:
                other[server, row].append(value)
            else:
                values[server, row][rnd] = v
            if number(nfail):
                failed[server, row] += int(float(nfail))

    def median(server, row):
        vals = list(values.get((server, row), {}).values())
        return statistics.median(vals) if vals else None

    def cell(server, row):
        vals = list(values.get((server, row), {}).values())
        if not vals:
            texts = other.get((server, row))
            return texts[0] if texts else ""
        text = fmt(statistics.median(vals))
        if len(vals) > 1:
            text += f" ({fmt(min(vals))}-{fmt(max(vals))})"
        if failed[server, row]:
            text += f" !{failed[server, row]}"
        return text

    print(f"### goal rows: median over {len(rounds)} rounds (lowest-highest); "
          "! N = N failed requests over the rounds")
    if args.env:
        for line in open(args.env):
            if line.startswith(("machine:", "cpus:", "date:")):
                print(line.rstrip())
    if args.loadavg:
        for line in open(args.loadavg):
            print("load average: " + line.rstrip())
    print()
    order = [s for s in servers if s.startswith(args.ours)] + \
            [s for s in servers if not s.startswith(args.ours)]
    table = [["row"] + order]
    for row, what, better in ROWS:
        if any((s, row) in values or (s, row) in other for s in order):
            table.append([row] + [cell(s, row) or "" for s in order])
    widths = [max(len(r[i]) for r in table) for i in range(len(table[0]))]
    for r in table:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    print()
    for row, what, better in ROWS:
        print(f"  {row}: {what} ({better} is better)")

    print()
    print("### the goals: the project's server / the peer, ratio of the medians "
          "[range of the same round's ratios]")
    lines = [["goal", "ours", "peer", "ratio", "per round", "goal", "met"]]
    for label, row, peer, bound, variant in GOALS:
        ours = args.ours + variant if variant and (args.ours + variant, row) in values \
            else args.ours
        a, b = median(ours, row), median(peer, row)
        if a is None or b is None or b == 0:
            lines.append([label, f"{ours} " + (cell(ours, row) or "-"),
                          f"{peer} " + (cell(peer, row) or "-"),
                          "-", "-", bound or "-", "-"])
            continue
        ratio = a / b
        paired = [values[ours, row][r] / values[peer, row][r]
                  for r in values[ours, row] if r in values[peer, row] and values[peer, row][r]]
        met = "-"
        if bound:
            op, limit = bound.split()
            met = "yes" if (ratio >= float(limit) if op == ">=" else ratio <= float(limit)) \
                else "no"
        lines.append([label, f"{ours} {fmt(a)}", f"{peer} {fmt(b)}", f"{ratio:.2f}",
                      f"{min(paired):.2f}-{max(paired):.2f}" if paired else "-",
                      bound or "-", met])
    widths = [max(len(r[i]) for r in lines) for i in range(len(lines[0]))]
    for r in lines:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
    return 0


if __name__ == "__main__":
    sys.exit(main())

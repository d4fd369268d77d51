#!/usr/bin/env python3
"""Two norvel binaries side by side on the small programs of vs_lld.py.

    small_link.py OLD NEW DIR [--reps R] [--only real,big] [--callgrind] [--strace]

DIR is a directory made by vs_lld.py --gen (the "real" and "big" programs);
the run-time comes from the directory of NEW (its runtime/ beside it).  A
link of a few kilobytes costs little more than starting a process, so the
figures that matter are small and the machine's load moves them: the two
binaries run in turns (old, new, new, old, ...) and the table shows the
medians of the cpu time (user + system) of each and the median of the
paired ratios new / old with their middle half (the 25th to 75th
percentile: on a loaded host a median ratio inside a wide middle half says
little), the medians of the minor page faults, and with
--callgrind the instruction counts (the stable figure) and with --strace
the system calls of one link.

Each binary writes into DIR/out-old or DIR/out-new, and at the end every
output of the two is compared byte for byte: a change that makes a link
faster must not change what it writes.
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The spawn helper built into DIR, and callgrind's count of one run.
from vs_lld import build_spawn, instructions  # noqa: E402


def run_child(spawn, cmd, cwd):
    """(cpu seconds, minor faults) of one run; exits on a failed link."""
    out = subprocess.run([spawn] + cmd, cwd=cwd, capture_output=True, text=True, check=True).stdout
    us, _rss, status, faults = (int(x) for x in out.split())
    if status != 0:
        sys.exit("%s failed (%d)" % (" ".join(cmd[:1]), status))
    return us / 1e6, faults


def syscalls(cmd, cwd):
    """The number of system calls of one run, after the exec."""
    r = subprocess.run(["strace", "-c", "-o", "/dev/stderr"] + cmd, cwd=cwd,
                       capture_output=True, text=True)
    for line in r.stderr.splitlines():
        f = line.split()
        if f and f[-1] == "total":
            # "100.00 secs usecs/call calls [errors] total"
            return int(f[3])
    return None


def command(binary, d, prog, out, runtime):
    pd = os.path.join(d, prog)
    mods = open(os.path.join(pd, "modules.txt")).read().split()
    return ([binary, "-L", runtime, "-bdata:0x0200", "-blit:0x0A00.0xFFDF",
             "-d__stack_top=0x0A00", "-o", os.path.join(out, prog)] +
            [os.path.join(pd, m + ".o") for m in mods])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("dir")
    ap.add_argument("--reps", type=int, default=31)
    ap.add_argument("--only", default="real,big")
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--strace", action="store_true")
    a = ap.parse_args()
    d = os.path.abspath(a.dir)
    old, new = os.path.abspath(a.old), os.path.abspath(a.new)
    runtime = os.path.join(os.path.dirname(new), "runtime")
    spawn = build_spawn(d)
    outs = {}
    for which in ("old", "new"):
        outs[which] = os.path.join(d, "out-" + which)
        os.makedirs(outs[which], exist_ok=True)
    print("%-6s %8s %8s %7s %13s %7s %7s %11s %11s %6s %6s" %
          ("case", "old_ms", "new_ms", "ratio", "middle_half", "old_pf", "new_pf", "old_instr",
           "new_instr", "old_sc", "new_sc"))
    for prog in a.only.split(","):
        cmds = {w: command(b, d, prog, outs[w], runtime) for w, b in (("old", old), ("new", new))}
        t = {"old": [], "new": []}
        pf = {"old": [], "new": []}
        ratios = []
        for k in range(a.reps):
            got = {}
            for w in (("old", "new") if k % 2 == 0 else ("new", "old")):
                got[w], faults = run_child(spawn, cmds[w], d)
                t[w].append(got[w])
                pf[w].append(faults)
            ratios.append(got["new"] / got["old"] if got["old"] > 0 else float("inf"))
        ins = {w: instructions(cmds[w], d) if a.callgrind else None for w in cmds}
        sc = {w: syscalls(cmds[w], d) if a.strace else None for w in cmds}
        q1, _, q3 = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else (ratios[0], 0, ratios[0])
        print("%-6s %8.3f %8.3f %7.3f %6.3f-%6.3f %7d %7d %11s %11s %6s %6s" % (
            prog, statistics.median(t["old"]) * 1000, statistics.median(t["new"]) * 1000,
            statistics.median(ratios), q1, q3, statistics.median(pf["old"]), statistics.median(pf["new"]),
            ins["old"] or "-", ins["new"] or "-", sc["old"] or "-", sc["new"] or "-"), flush=True)
    differ = []
    for name in sorted(os.listdir(outs["old"])):
        other = os.path.join(outs["new"], name)
        if not os.path.exists(other) or not filecmp.cmp(os.path.join(outs["old"], name), other,
                                                         shallow=False):
            differ.append(name)
    if differ:
        sys.exit("outputs differ: " + " ".join(differ))
    print("outputs identical: " + " ".join(sorted(os.listdir(outs["old"]))))


if __name__ == "__main__":
    main()

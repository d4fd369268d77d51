#!/usr/bin/env python3
"""Peak memory of norvel's links, against the size of their input.

    mem_report.py BUILD DIR [--reps R] [--only CASE,...] [--old BINARY] [--new BINARY]

DIR holds the inputs of vs_lld.py (made there with --gen).  For every case
the link runs R times and the figure is the median of its peak resident
memory (the child's maximum RSS).  A process that does no link at all
(`norvel --version`) has a peak of its own, the program's pages and the C
library's start; that fixed cost is not the input's, so beside the whole
peak the table gives

    per_in = (peak of the link - peak of the bare process) / input bytes

which is the figure the memory target is about (at most 3).  With --old the
same table for another binary comes first, and both are side by side, run
in turns so that a change of machine load touches both alike.  (Compare
copies made alike, e.g. both cp'd into one directory: the resident pages of
the program itself depend on how its file came into the page cache, by as
much as a tenth of the bare figure.)
"""
import argparse
import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import vs_lld  # noqa: E402  (the cases and the spawn helper)


def peak_kib(cmd, cwd):
    _, rss, _ = vs_lld.run_child(cmd, cwd)
    return rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("dir")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--only", default="c1000,c2000,c4000,synth120k")
    ap.add_argument("--old", default="")
    ap.add_argument("--new", default="", help="the binary to measure (default BUILD/norvel)")
    a = ap.parse_args()
    build, d = os.path.abspath(a.build), os.path.abspath(a.dir)
    vs_lld.build_spawn(d)
    new = os.path.abspath(a.new) if a.new else os.path.join(build, "norvel")
    binaries = [("old", os.path.abspath(a.old)), ("new", new)] if a.old else [("new", new)]
    only = set(x for x in a.only.split(",") if x)

    bare = {}
    for tag, binary in binaries:
        bare[tag] = statistics.median(peak_kib([binary, "--version"], d) for _ in range(a.reps))
    print("bare process (norvel --version): " +
          ", ".join("%s %d KiB" % (tag, bare[tag]) for tag, _ in binaries))
    head = "%-10s %9s" % ("case", "input_B")
    for tag, _ in binaries:
        head += " %9s %7s" % (tag + "_KiB", tag + "_x")
    print(head)
    for name, inputs, nv_cmd, _ in vs_lld.cases(build, d):
        if name not in only:
            continue
        nbytes = vs_lld.file_bytes(inputs)
        runs = {tag: [] for tag, _ in binaries}
        for _ in range(a.reps):
            for tag, binary in binaries:
                runs[tag].append(peak_kib([binary] + nv_cmd[1:], d))
        line = "%-10s %9d" % (name, nbytes)
        for tag, _ in binaries:
            peak = statistics.median(runs[tag])
            line += " %9d %7.2f" % (peak, (peak - bare[tag]) * 1024 / nbytes)
        print(line, flush=True)


if __name__ == "__main__":
    main()

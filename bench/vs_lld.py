#!/usr/bin/env python3
"""norvel against ld.lld on the same programs, measured side by side.

    vs_lld.py BUILD DIR [--reps R] [--callgrind] [--task-clock] [--only CASE,...] [--gen]

DIR holds the inputs of gen_elf.py (made first with --gen) and receives the
outputs.  For every program the two linkers run in turns, R times each
(norvel, ld.lld, ld.lld, norvel, ...), so that a change of machine load
during the run touches both alike.  The figures are medians of the cpu time
(user + system) of the child process, and the ratio is the median of the
R paired ratios norvel / ld.lld.  ld.lld runs with --threads=1, so its cpu
time is its whole work, like norvel's.

Besides the ELF-equivalent programs the table has:
  synth120k  gen_link.py at scale 1: 2,000 modules, 120k symbols (norvel only)
  big -O     the 48 KiB program with -O; "extra" is its cost above the plain
             link of the same program
  /bin/true  the floor of starting any process

With --task-clock each run is timed by `perf stat -e task-clock` instead:
the cpu time from the exec of the program to its exit, without the fork and
exec that the parent's resource figures also charge to the child (about
0.2 ms per run here, the same for both linkers but a large share of a small
link).  The memory columns are left empty then (they would be perf's).

Columns: input bytes (norvel's objects and archives), cpu ms of norvel and
ld.lld, the ratio, norvel's peak resident memory and its ratio to the input,
and with --callgrind norvel's instructions and instructions per input byte
(flat from 250 to 4,000 modules when the cost is linear).
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


SPAWN = None  # the helper of spawn.cpp, built into DIR


def build_spawn(d):
    global SPAWN
    SPAWN = os.path.join(d, "spawn")
    src = os.path.join(HERE, "spawn.cpp")
    if not os.path.exists(SPAWN) or os.path.getmtime(SPAWN) < os.path.getmtime(src):
        subprocess.run(["c++", "-O2", "-static", "-o", SPAWN, src], check=True)
    return SPAWN


TASK_CLOCK = False  # --task-clock: time every run with perf stat


def run_child(cmd, cwd):
    """(cpu seconds, peak RSS KiB, exit status) of one run."""
    if TASK_CLOCK:
        r = subprocess.run(["perf", "stat", "-x", ",", "-e", "task-clock", "--"] + cmd,
                           cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        for line in r.stderr.splitlines():
            f = line.split(",")
            if len(f) > 2 and f[2].startswith("task-clock"):
                return float(f[0]) / 1000, 0, r.returncode
        sys.exit("perf stat gave no task-clock figure: " + r.stderr[-200:])
    out = subprocess.run([SPAWN] + cmd, cwd=cwd, capture_output=True, text=True, check=True).stdout
    us, rss, status = (int(x) for x in out.split()[:3])
    return us / 1e6, rss, status


def instructions(cmd, cwd):
    r = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + cmd,
                       cwd=cwd, capture_output=True, text=True)
    for line in r.stderr.splitlines():
        if "Collected" in line:
            return int(line.split()[-1])
    return None


def file_bytes(paths):
    return sum(os.path.getsize(p) for p in paths)


def cases(build, d):
    rt = os.path.join(build, "runtime")
    nv = os.path.join(build, "norvel")
    layout = ["-L", rt, "-bdata:0x0200", "-blit:0x2200.0xFFDF", "-d__stack_top=0x2200"]
    lld_base = ["ld.lld", "-m", "msp430elf", "--threads=1", "-e", "__crt_start"]
    lld = lld_base + ["-T", os.path.join(d, "lld.ld")]
    # The real programs' variables overrun the nominal RAM into the flash
    # addresses; norvel does not check that, so ld.lld is told not to either.
    lld_real = lld_base + ["--no-check-sections", "-T", os.path.join(d, "lld_real.ld")]
    rt_in = [os.path.join(rt, "crt430.o"), os.path.join(rt, "libc430.a")]
    out = os.path.join(d, "out")
    os.makedirs(out, exist_ok=True)
    sizes = [int(x) for x in open(os.path.join(d, "sizes.txt")).read().split()]
    for n in sizes:
        mods = ["m%04d" % i for i in range(n - 1)] + ["main_%d" % n]
        nv_in = [os.path.join(d, "nv", m + ".o") for m in mods]
        elf_in = [os.path.join(d, "elf", m + ".elf") for m in mods]
        yield ("c%d" % n, nv_in + rt_in,
               [nv] + layout + ["-o", os.path.join(out, "nv%d" % n)] + nv_in,
               lld + ["-o", os.path.join(out, "lld%d.elf" % n), os.path.join(d, "crt430.elf")] +
               elf_in + [os.path.join(d, "libc.a")])
    for prog in ("real", "big"):
        pd = os.path.join(d, prog)
        mods = open(os.path.join(pd, "modules.txt")).read().split()
        nv_in = [os.path.join(pd, m + ".o") for m in mods]
        elf_in = [os.path.join(pd, m + ".elf") for m in mods]
        flash = ["-L", rt, "-bdata:0x0200", "-blit:0x0A00.0xFFDF", "-d__stack_top=0x0A00"]
        nv_cmd = [nv] + flash + ["-o", os.path.join(out, prog)] + nv_in
        lld_cmd = (lld_real + ["-o", os.path.join(out, prog + ".elf"), os.path.join(d, "crt430.elf")] +
                   elf_in + [os.path.join(d, "libc.a")])
        yield (prog, nv_in + rt_in, nv_cmd, lld_cmd)
        if prog == "big":
            yield ("big -O", nv_in + rt_in, nv_cmd[:1] + ["-O"] + nv_cmd[1:], None)
    sd = os.path.join(d, "synth120k")
    if os.path.isdir(sd):
        args = open(os.path.join(sd, "args.txt")).read().split()
        yield ("synth120k", [os.path.join(sd, a) for a in args],
               [nv, "-R", "-blit:0x1000.0xffdf", "-btext:0x1000.0xffdf", "-bovl:0x200", "-o",
                os.path.join(out, "big120k")] + [os.path.join(sd, a) for a in args], None)
    yield ("/bin/true", [], ["/bin/true"], None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("dir")
    ap.add_argument("--reps", type=int, default=21)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--gen", action="store_true")
    ap.add_argument("--task-clock", action="store_true")
    a = ap.parse_args()
    global TASK_CLOCK
    TASK_CLOCK = a.task_clock
    build, d = os.path.abspath(a.build), os.path.abspath(a.dir)
    if a.gen:
        subprocess.run([sys.executable, os.path.join(HERE, "gen_elf.py"), build, d], check=True)
        subprocess.run([sys.executable, os.path.join(HERE, "gen_link.py"), "1",
                        os.path.join(d, "synth120k")], check=True)
    build_spawn(d)
    only = set(x for x in a.only.split(",") if x)
    print("%-10s %9s %9s %9s %7s %8s %6s %12s %7s" %
          ("case", "input_B", "norvel_ms", "lld_ms", "ratio", "rss_KiB", "rss/in", "instr", "ins/B"))
    plain = {}
    for name, inputs, nv_cmd, lld_cmd in cases(build, d):
        if only and name not in only:
            continue
        nbytes = file_bytes(inputs)
        nv_t, lld_t, ratios, rss = [], [], [], 0
        for k in range(a.reps):
            order = [(0, nv_cmd), (1, lld_cmd)] if k % 2 == 0 else [(1, lld_cmd), (0, nv_cmd)]
            got = {}
            for which, cmd in order:
                if cmd is None:
                    continue
                t, m, st = run_child(cmd, d)
                if st != 0 and cmd[0] != "/bin/true":
                    sys.exit("%s: %s failed (%d)" % (name, "norvel" if which == 0 else "ld.lld", st))
                got[which] = t
                if which == 0:
                    rss = max(rss, m)
            nv_t.append(got[0])
            if 1 in got:
                lld_t.append(got[1])
                ratios.append(got[0] / got[1] if got[1] > 0 else float("inf"))
        nv_ms = statistics.median(nv_t) * 1000
        lld_ms = statistics.median(lld_t) * 1000 if lld_t else None
        ratio = statistics.median(ratios) if ratios else None
        ins = instructions(nv_cmd, d) if a.callgrind and nbytes else None
        plain[name] = nv_ms
        extra = ""
        if name == "big -O" and "big" in plain:
            extra = "  extra %.2f ms" % (nv_ms - plain["big"])
        print("%-10s %9d %9.2f %9s %7s %8d %6s %12s %7s%s" % (
            name, nbytes, nv_ms, "%.2f" % lld_ms if lld_ms is not None else "-",
            "%.3f" % ratio if ratio is not None else "-", rss,
            "%.2f" % (rss * 1024 / nbytes) if nbytes and rss else "-",
            ins if ins is not None else "-",
            "%.1f" % (ins / nbytes) if ins and nbytes else "-", extra), flush=True)


if __name__ == "__main__":
    main()

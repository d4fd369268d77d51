#!/usr/bin/env python3
"""Makes the inputs that norvel and ld.lld link side by side in vs_lld.py.

    gen_elf.py BUILD DIR [--max N] [--jobs J]

Every program exists twice from the same compiler output: as the ELF objects
that `clang -target msp430` writes (linked by ld.lld with the script lld.ld
and an ELF archive of the C run-time) and as the norvel objects that
`norvel-import` makes of exactly those objects (linked by norvel with the
run-time of the build BUILD).  So both linkers do the same link: the same
modules, the same sections and symbols, the same relocations, the same
archive members.

DIR receives:

  elf/m0000.elf ...  the generated C modules, compiled with clang -Os
  nv/m0000.o ...     the same modules through norvel-import (one run, so the
                     importer knows every function of the program)
  elf/main_N.elf     for each size N, a main() that calls the last module of
  nv/main_N.o        the program of N modules
  libc.a             the run-time's ELF objects as an archive, for ld.lld
  crt430.elf         the start-up object, for ld.lld
  lld.ld             the memory layouts of the norvel links, for ld.lld
  lld_real.ld        (lld.ld for the generated programs, lld_real.ld for real/, big/)
  real/, big/        two programs of real C code (see below), both forms

The generated modules form a chain: module i calls one function of an earlier
module and reads a variable of another earlier one, so the first N-1 modules
with main_N are a closed program at every N.  Every eighth module multiplies
and every sixteenth divides, which pulls the run-time's helpers out of the
archive.  A module is about 10 bytes of code and 2 of RAM, so 4,000 of them
fit the flash range 0x2200..0xFFDF of the layout.

"real" is the four example programs of examples/c (clang -Os, their global
names made unique) with one main calling theirs: four C modules of real code.
"big" is the same sources at -Os, -O1, -O2, -Oz and -O0, about 48 KiB of
text: the program for timing the Code Compressor on top of the plain link.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
CFLAGS = ["-target", "msp430", "-Os", "-ffreestanding", "-fno-common",
          "-ffunction-sections", "-fdata-sections"]
SIZES = [1, 10, 100, 250, 500, 1000, 2000, 4000]

LLD_SCRIPT = """\
/* The layout of the benchmark's norvel links:
   -bdata:0x0200 -blit:%(flash)s.0xFFDF -d__stack_top=%(flash)s */
MEMORY {
  RAM (rw) : ORIGIN = 0x0200, LENGTH = %(ram)s
  ROM (rx) : ORIGIN = %(flash)s, LENGTH = 0xFFE0 - %(flash)s
  VEC (r)  : ORIGIN = 0xFFE0, LENGTH = 0x0020
}
SECTIONS {
  .data : { __data_start = .; *(data) *(.data .data.*) } > RAM AT > ROM
  .bss (NOLOAD) : { *(bss) *(.bss .bss.*) __bss_end = .; } > RAM
  .lit : { *(lit) *(.rodata .rodata.*) *(idata) } > ROM
  __idata_end = LOADADDR(.data) + SIZEOF(.data);
  .func_lit : { *(func_lit) } > ROM
  .text : { *(text) *(.text .text.*) __text_end = .; } > ROM
  .vectors 0xFFE0 : { *(__interrupt_vector_*) } > VEC
  .reset 0xFFFE : { *(__reset_vector) } > VEC
  __stack_top = %(flash)s;
}
"""


def run(cmd, **kw):
    subprocess.run(cmd, check=True, **kw)


def module_source(i):
    """Module i: calls f_a and reads g_b of earlier modules (none for i = 0)."""
    lines = ["/* generated module %d */" % i]
    if i == 0:
        lines.append("int g_0;")
        lines.append("int f_0(int x) { return x + g_0; }")
        return "\n".join(lines) + "\n"
    a = i - 1 - (i * 7) % min(i, 53)
    b = (i * 13) % i
    lines.append("int f_%d(int); extern int g_%d;" % (a, b))
    lines.append("int g_%d;" % i)
    if i % 16 == 8:
        body = "return f_%d(x) / (g_%d | 1);" % (a, b)
    elif i % 8 == 0:
        body = "return f_%d(x) * g_%d;" % (a, b)
    else:
        body = "return f_%d(x) + g_%d;" % (a, b)
    lines.append("int f_%d(int x) { %s }" % (i, body))
    return "\n".join(lines) + "\n"


def main_source(n):
    if n == 1:
        return "int main(void) { return 0; }\n"
    return "int f_%d(int);\nint main(void) { return f_%d(1); }\n" % (n - 2, n - 2)


def compile_c(src, out, flags=CFLAGS):
    run(["clang"] + flags + ["-c", src, "-o", out])


def make_examples(dst, opts, jobs):
    """Examples of examples/c at the given optimisation levels, names made
    unique per copy, and a main that calls every copy's main."""
    os.makedirs(dst, exist_ok=True)
    ex = os.path.join(SOURCE, "examples", "c")
    inc = os.path.join(SOURCE, "runtime", "include")
    srcs = sorted(f[:-2] for f in os.listdir(ex) if f.endswith(".c"))
    work = []
    for opt in opts:
        for s in srcs:
            n = "%s_%s" % (s, opt)
            if n in ("arith_Oz", "arith_O0", "crc_O0"):  # keep "big" near 48 KiB
                continue
            work.append((s, opt, n))

    def build(item):
        s, opt, n = item
        out = os.path.join(dst, n + ".elf")
        run(["clang", "-target", "msp430", "-" + opt, "-ffreestanding", "-fno-common",
             "-I" + inc, "-I" + ex, "-c", os.path.join(ex, s + ".c"), "-o", out])
        syms = subprocess.run(["llvm-nm", "--defined-only", "-g", out], check=True,
                              capture_output=True, text=True).stdout.split()
        names = [syms[k] for k in range(2, len(syms), 3)]
        args = []
        for name in names:
            args += ["--redefine-sym", "%s=%s_%s" % (name, name, n)]
        if opt != opts[0]:  # one handler per vector: the first copy keeps it
            args += ["--remove-section=.rela__interrupt_vector_5",
                     "--remove-section=__interrupt_vector_5"]
        run(["llvm-objcopy"] + args + [out])
        return n

    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        names = list(pool.map(build, work))
    decls = " ".join("int main_%s(void);" % n for n in names)
    calls = " ".join("f += main_%s();" % n for n in names)
    with open(os.path.join(dst, "main.c"), "w") as fh:
        fh.write("%s\nint main(void) { int f = 0; %s return f; }\n" % (decls, calls))
    compile_c(os.path.join(dst, "main.c"), os.path.join(dst, "main.elf"))
    return names + ["main"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("dir")
    ap.add_argument("--max", type=int, default=4000)
    ap.add_argument("--jobs", type=int, default=6)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    imp = os.path.join(build, "tools", "norvel-import")
    rt = os.path.join(build, "runtime", "elf")
    d = os.path.abspath(a.dir)
    for sub in ("elf", "nv", "real", "big"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)

    def gen(i):
        c = os.path.join(d, "elf", "m%04d.c" % i)
        with open(c, "w") as fh:
            fh.write(module_source(i))
        compile_c(c, os.path.join(d, "elf", "m%04d.elf" % i))

    def gen_main(n):
        c = os.path.join(d, "elf", "main_%d.c" % n)
        with open(c, "w") as fh:
            fh.write(main_source(n))
        compile_c(c, os.path.join(d, "elf", "main_%d.elf" % n))

    sizes = [n for n in SIZES if n <= a.max]
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        list(pool.map(gen, range(max(sizes) - 1)))
        list(pool.map(gen_main, sizes))
    elfs = [os.path.join(d, "elf", "m%04d.elf" % i) for i in range(max(sizes) - 1)]
    elfs += [os.path.join(d, "elf", "main_%d.elf" % n) for n in sizes]
    run([imp, "-q", "-d", os.path.join(d, "nv")] + elfs)

    for prog, opts in (("real", ["Os"]), ("big", ["Os", "O1", "O2", "Oz", "O0"])):
        pd = os.path.join(d, prog)
        names = make_examples(pd, opts, a.jobs)
        run([imp, "-q", "-d", pd] + [os.path.join(pd, n + ".elf") for n in names])
        with open(os.path.join(pd, "modules.txt"), "w") as fh:
            fh.write("\n".join(names) + "\n")

    lib = os.path.join(d, "libc.a")
    if os.path.exists(lib):
        os.remove(lib)
    members = sorted(os.path.join(rt, f) for f in os.listdir(rt)
                     if f.endswith(".elf") and f != "crt430.elf")
    run(["llvm-ar", "rcs", lib] + members)
    run(["cp", os.path.join(rt, "crt430.elf"), os.path.join(d, "crt430.elf")])
    # The real programs' variables overrun their nominal RAM, as they do in
    # norvel's links (which do not check it), so ld.lld gets room for them.
    for name, flash, ram in (("lld.ld", "0x2200", "0x2000"), ("lld_real.ld", "0x0A00", "0x8000")):
        with open(os.path.join(d, name), "w") as fh:
            fh.write(LLD_SCRIPT % {"flash": flash, "ram": ram})
    with open(os.path.join(d, "sizes.txt"), "w") as fh:
        fh.write("\n".join(str(n) for n in sizes) + "\n")


if __name__ == "__main__":
    sys.exit(main())

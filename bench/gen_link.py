#!/usr/bin/env python3
"""Generates a large synthetic link for norvel's benchmark.

    gen_link.py SCALE DIR [nolib]

At scale 1 the program has 2,000 object modules (20 to a file), about 40,000
global symbols, 1 MiB of relocated text records, and an archive libbig.a of
5,000 modules of which every second one is needed.  Everything grows
linearly with SCALE.

The target's address space is 64 KiB, so the bulk of the bytes goes into an
overlay area "ovl": every module's 512-byte segment lies at 0x0200, below
the flash range, where later records overwrite earlier ones without a
message.  Each module also has a 2-byte segment of "text" (a ret), so that
the concatenated text of all modules still fits the flash range at scale 4.

DIR receives obj_NNN.o, libbig.a and args.txt (the file arguments, one per
line).  With "nolib" the modules reference no library symbol and no archive
is written, which times the object passes alone.  The link is then:

    norvel -R -blit:0x1000.0xffdf -btext:0x1000.0xffdf -bovl:0x200 \\
           -o big $(cat args.txt)
"""
import os
import sys

MODULES = 2000          # object modules at scale 1
PER_FILE = 20           # modules per object file
LIB_MODULES = 5000      # archive modules at scale 1, every second one needed
OVL_BYTES = 512         # overlay bytes per object module: 2000 * 512 = 1 MiB
DEFS = 10               # symbols each object module defines
REFS = 8                # symbols of other object modules each one references
BYTES_PER_RECORD = 12


def text_records(out, area, size, nsyms, seed):
    """T/R records filling `size` bytes of area index `area`; every record
    patches one word with a symbol of the module (0 .. nsyms-1)."""
    addr = 0
    k = seed
    while addr < size:
        n = min(BYTES_PER_RECORD, size - addr)
        data = [(k * 7 + j * 13) & 0xFF for j in range(n)]
        out.append("T %02X %02X %s" % (addr & 0xFF, addr >> 8, " ".join("%02X" % b for b in data)))
        if n >= 4 and nsyms:
            sym = k % nsyms
            out.append("R 00 00 %02X 00 02 04 %02X %02X" % (area, sym & 0xFF, sym >> 8))
        else:
            out.append("R 00 00 %02X 00" % area)
        addr += n
        k += 1


def object_module(i, n_modules, n_needed, with_lib):
    lines = ["XL"]
    syms = []
    for d in range(1, REFS + 1):
        syms.append(("m%d_%d" % ((i + d * 37) % n_modules, d % DEFS), "Ref0000"))
    if with_lib:
        syms.append(("lib_%d" % (2 * ((2 * i) % n_needed)), "Ref0000"))
        syms.append(("lib_%d" % (2 * ((2 * i + 1) % n_needed)), "Ref0000"))
    lines.append("H 2 areas %X global symbols" % (len(syms) + DEFS))
    lines.append("M mod%d" % i)
    for name, kind in syms:
        lines.append("S %s %s" % (name, kind))
    lines.append("A text size 2 flags 0")
    lines.append("S m%d_0 Def0000" % i)
    lines.append("A ovl size %X flags 4" % OVL_BYTES)
    for s in range(1, DEFS):
        lines.append("S m%d_%d Def%04X" % (i, s, s * 16))
    lines.append("T 00 00 30 41")
    lines.append("R 00 00 00 00")
    text_records(lines, 1, OVL_BYTES, len(syms) + DEFS, i)
    return lines


def library_module(j):
    lines = ["XL", "H 2 areas 2 global symbols", "M lib%d" % j, "A text size 2 flags 0",
             "S lib_%d Def0000" % j, "A ovl size 40 flags 4", "S libdata_%d Def0010" % j,
             "T 00 00 30 41", "R 00 00 00 00"]
    text_records(lines, 1, 0x40, 2, j)
    return lines


def main():
    if len(sys.argv) not in (3, 4) or (len(sys.argv) == 4 and sys.argv[3] != "nolib"):
        sys.exit("usage: gen_link.py SCALE DIR [nolib]")
    scale = int(sys.argv[1])
    out_dir = sys.argv[2]
    with_lib = len(sys.argv) == 3
    os.makedirs(out_dir, exist_ok=True)
    n_modules = MODULES * scale
    n_lib = LIB_MODULES * scale
    n_needed = n_lib // 2
    args = []
    for f in range(0, n_modules, PER_FILE):
        name = "obj_%04d.o" % (f // PER_FILE)
        with open(os.path.join(out_dir, name), "w") as fh:
            for i in range(f, min(f + PER_FILE, n_modules)):
                fh.write("\n".join(object_module(i, n_modules, n_needed, with_lib)) + "\n")
        args.append(name)
    # The first module holds the area lit, so that -blit sets the flash range.
    with open(os.path.join(out_dir, "lit.o"), "w") as fh:
        fh.write("XL\nH 1 areas 0 global symbols\nM lit\nA lit size 0 flags 0\n")
    args.insert(0, "lit.o")
    if with_lib:
        with open(os.path.join(out_dir, "libbig.a"), "w") as fh:
            for j in range(n_lib):
                fh.write(".start lib%d\n" % j)
                fh.write("\n".join(library_module(j)) + "\n")
                fh.write(".end\n")
        args.append("libbig.a")
    with open(os.path.join(out_dir, "args.txt"), "w") as fh:
        fh.write("\n".join(args) + "\n")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Batch conversion or repair as whole processes: many small textures through
one tavisker-cli convert -d or fix -d, timed from start to exit, in the forms
a farm of machines uses too.

The inputs are generated here: FILES DXT1 textures of SIZE x SIZE with noise
blocks. For convert they are whole single-level textures; for fix they carry
their full mipmap chain and a header that states twice the width and half
the height (the data length gives the right size away). Each run writes into
an empty folder; the file system's pending writes are flushed before each
run and outside its timing. The forms, all with JOBS workers in all:

  args    the inputs as arguments, --jobs JOBS (the batch as it always was)
  list    the inputs from a list (--files-from), JSON lines on stdout
  shards  JOBS processes at once, each --jobs 1 --shard K/JOBS over the list
          with JSON lines, as GNU parallel runs them on one machine
  resume  the list form with --skip-existing over a finished run: the cost
          of passing over work already done

With --compare, a second binary (an older build, say) runs the args form
taking turns with the others on the same inputs, so a busy moment hits all
alike; the median wall time of each counts.

Run by `make bench` after the whole-process comparison; `--compare OTHER_CLI`
and `--command fix --files 1000` are for measuring a change by hand.
"""

import argparse
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import time


def dxt1_texture(size, rng, levels=1, broken=False):
    """A DDS file: a legacy header for DXT1 levels, then noise blocks; a broken
    header states 2*size x size/2 for the same data."""
    sizes, side = [], size
    for _ in range(levels):
        sizes.append(max(1, (side + 3) // 4) ** 2 * 8)
        side = max(1, side // 2)
    data = rng.randbytes(sum(sizes))
    width, height = (size * 2, size // 2) if broken else (size, size)
    flags = 0x1007 | 0x80000 | (0x20000 if levels > 1 else 0)
    caps = 0x1000 | (0x400008 if levels > 1 else 0)
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, flags, height, width, sizes[0], 0, levels)
    struct.pack_into("<2I4s", header, 76, 32, 0x4, b"DXT1")
    struct.pack_into("<I", header, 108, caps)
    return bytes(header) + data


def generate(folder, count, size, command):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(1)
    levels = size.bit_length() if command == "fix" else 1
    names = []
    for i in range(count):
        name = os.path.join(folder, f"tex{i:04d}.dds")
        if not os.path.exists(name):
            with open(name, "wb") as f:
                f.write(dxt1_texture(size, rng, levels, command == "fix"))
        names.append(name)
    return names


def run(commands, out, clear=True):
    """Wall seconds and processor seconds (user and system, every thread and
    child process together) of the commands started at once, writing into
    the folder out (emptied first unless clear is false)."""
    if clear:
        shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out, exist_ok=True)
    os.sync()
    start = time.perf_counter()
    children = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for c in commands]
    cpu = 0.0
    for command, child in zip(commands, children):
        _, status, usage = os.wait4(child.pid, 0)
        cpu += usage.ru_utime + usage.ru_stime
        err = child.stderr.read().decode(errors="replace")
        child.stderr.close()
        if os.waitstatus_to_exitcode(status) != 0:
            raise RuntimeError(f"{command[0]} failed ({os.waitstatus_to_exitcode(status)}): {err.strip()}")
    return time.perf_counter() - start, cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cli", required=True, help="the tavisker-cli binary")
    parser.add_argument("--compare", help="another tavisker-cli binary to time (args form) on the same batch")
    parser.add_argument("--work", default="build-bench/batch-bench", help="folder for inputs and outputs")
    parser.add_argument("--command", choices=["convert", "fix"], default="convert")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--to", default="png", help="the output extension of convert")
    parser.add_argument("--jobs", type=int, default=2, help="workers in all, threads or processes")
    parser.add_argument("--forms", default="args,list,shards,resume")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    inputs = generate(os.path.join(args.work, f"in-{args.command}-{args.size}"), args.files, args.size,
                      args.command)
    listing = os.path.join(args.work, f"list-{args.command}-{args.size}")
    with open(listing, "w") as f:
        f.writelines(name + "\n" for name in inputs)

    def command(cli, out, *extra):
        tail = ["--to", args.to] if args.command == "convert" else []
        return [cli, args.command, *extra, "-d", out, *tail]

    def list_form(cli, out, *extra):
        return command(cli, out, "--files-from", listing, "--jsonl", *extra)

    this = os.path.abspath(args.cli)
    jobs = str(args.jobs)
    forms = {}  # name: (tool, commands for an output folder, whether the folder is emptied first)
    for form in args.forms.split(","):
        if form == "args":
            forms["args"] = (this, lambda out: [command(this, out, *inputs, "--jobs", jobs)], True)
        elif form == "list":
            forms["list"] = (this, lambda out: [list_form(this, out, "--jobs", jobs)], True)
        elif form == "shards":
            forms["shards"] = (this, lambda out: [list_form(this, out, "--jobs", "1", "--shard", f"{k}/{jobs}")
                                                  for k in range(args.jobs)], True)
        elif form == "resume":
            forms["resume"] = (this, lambda out: [list_form(this, out, "--jobs", jobs, "--skip-existing")], False)
        else:
            parser.error(f"unknown form {form}")
    if args.compare:
        other = os.path.abspath(args.compare)
        forms["compared"] = (other, lambda out: [command(other, out, *inputs, "--jobs", jobs)], True)

    times = {name: [] for name in forms}
    processor = {name: [] for name in forms}
    for _ in range(args.runs):
        for name, (_, commands, clear) in forms.items():
            out = os.path.join(args.work, f"out-{name}")
            if not clear:  # a finished run to resume
                run(list(commands(out)), out)
            wall, cpu = run(commands(out), out, clear)
            times[name].append(wall)
            processor[name].append(cpu)
    what = "to " + args.to.upper() if args.command == "convert" else "(fix)"
    print(f"\nBatch of {args.files} {args.size}x{args.size} DXT1 textures {what} with {args.jobs} workers "
          f"on {os.cpu_count()} cores, {args.runs} runs: wall time median (fastest), processor time median")
    for name, (cli, _, _) in forms.items():
        median = statistics.median(times[name])
        print(f"  {name:9} {median:7.3f} s ({min(times[name]):.3f} s)  {args.files / median:7.0f} files/s  "
              f"processor {statistics.median(processor[name]):.3f} s  {cli}")
    if args.compare:
        for name in forms:
            if name != "compared":
                ratio = statistics.median(times[name]) / statistics.median(times["compared"])
                print(f"  {name} / compared, wall time: {ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

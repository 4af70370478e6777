#!/usr/bin/python3
"""Batch conversion as a whole process: many small textures converted by one
tavisker-cli convert -d, timed from start to exit.

The inputs are generated here: FILES DXT1 textures of SIZE x SIZE with noise
blocks, written as PNG. Each run writes into an empty folder; the file
system's pending writes are flushed before each run and outside its timing.
With --compare, a second binary (an older build, say) takes turns with the
first on the same inputs, so a busy moment hits both alike; the median wall
time of each counts.

Run by `make bench` after the whole-process comparison; `--compare OTHER_CLI`
is for measuring a change by hand.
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


def dxt1_texture(size, rng):
    """A DDS file: a legacy header for one DXT1 level, then noise blocks."""
    data = rng.randbytes(size * size // 2)
    header = bytearray(128)
    header[0:4] = b"DDS "
    struct.pack_into("<7I", header, 4, 124, 0x1007 | 0x80000, size, size, len(data), 0, 1)
    struct.pack_into("<2I4s", header, 76, 32, 0x4, b"DXT1")
    struct.pack_into("<I", header, 108, 0x1000)
    return bytes(header) + data


def generate(folder, count, size):
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(1)
    names = []
    for i in range(count):
        name = os.path.join(folder, f"tex{i:04d}.dds")
        if not os.path.exists(name):
            with open(name, "wb") as f:
                f.write(dxt1_texture(size, rng))
        names.append(name)
    return names


def run(command, out):
    """Wall seconds and processor seconds (user and system, every thread and
    child process together) of one batch into the empty folder out."""
    shutil.rmtree(out, ignore_errors=True)
    os.sync()
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{command[0]} failed ({os.waitstatus_to_exitcode(status)}): {err.strip()}")
    return seconds, usage.ru_utime + usage.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cli", required=True, help="the tavisker-cli binary")
    parser.add_argument("--compare", help="another tavisker-cli binary to time on the same batch")
    parser.add_argument("--work", default="build-bench/batch-bench", help="folder for inputs and outputs")
    parser.add_argument("--files", type=int, default=200)
    parser.add_argument("--size", type=int, default=64)
    parser.add_argument("--to", default="png", help="the output extension")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    inputs = generate(os.path.join(args.work, f"in-{args.size}"), args.files, args.size)
    tools = {"this": os.path.abspath(args.cli)}
    if args.compare:
        tools["compared"] = os.path.abspath(args.compare)
    times = {name: [] for name in tools}
    processor = {name: [] for name in tools}
    for _ in range(args.runs):
        for name, cli in tools.items():
            out = os.path.join(args.work, f"out-{name}")
            wall, cpu = run([cli, "convert", *inputs, "-d", out, "--to", args.to], out)
            times[name].append(wall)
            processor[name].append(cpu)
    print(f"\nBatch of {args.files} {args.size}x{args.size} DXT1 textures to {args.to.upper()} "
          f"in one process on {os.cpu_count()} cores, {args.runs} runs: wall time median (fastest), "
          "processor time median")
    for name, cli in tools.items():
        median = statistics.median(times[name])
        print(f"  {name:9} {median:7.3f} s ({min(times[name]):.3f} s)  {args.files / median:7.0f} files/s  "
              f"processor {statistics.median(processor[name]):.3f} s  {cli}")
    if args.compare:
        ratio = statistics.median(times["this"]) / statistics.median(times["compared"])
        print(f"  this / compared, wall time: {ratio:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

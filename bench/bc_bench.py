#!/usr/bin/env python3
"""Block encoders against the peer encoder: PSNR and whole-process CPU time.

Builds a corpus of PNG pictures (textures of tests/data and of the shared
fixtures, decoded by our tool, plus pictures made here), then for each
encoder setting converts every picture as a separate process, measuring the
process's CPU time (user + system, from wait4) and wall time, and compares the
written DDS with the source through tavisker-bc-measure: PSNR of RGB
premultiplied by alpha, and of alpha. BC6H is measured on float pictures
against our own `best` (PSNR of the tone-mapped picture).

usage: bench/bc_bench.py --cli build/tavisker-cli --measure build/tavisker-bc-measure
           [--peer build-bench/bc7enc/bc7enc] [--work DIR] [--big] [--bc1]
--big adds the 4096x4096 RGBA picture to BC7 with a full mip chain.
--bc1 measures BC1 alone, picture by picture (pass a missing --peer to time
ours alone); --repeat N keeps each picture's smallest CPU time of N runs.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(ROOT, "..", "shared", "fixtures")

SOURCES = [
    "tests/data/hopper.ref.ppm",
    "tests/data/pil_sample_cmyk.jpg",
    "tests/data/DX10_BC7_UNORM.pillow.pam",
    "tests/data/DXGI_FORMAT_BC7_UNORM_SRGB.pillow.pam",
    "tests/data/DX9_BC3_UNORM.ref.png",
    "tests/data/DX9_BC1_UNORM.ref.png",
    "FIX/dds/pillow/argb-32bpp_MipMaps-1.dds",
    "FIX/dds/pillow/uncompressed_rgb.dds",
    "FIX/dds/castle-demo-models/32bits_abgr8.dds",
    "FIX/dds/bgfx/fieldstone-rgba.dds",
]
HDR_SOURCES = [
    "tests/data/DX10_BC6H_UF16.dds",
    "FIX/dds/image-rs/uncompressed/DX10_R32G32B32A32_FLOAT.dds",
    "FIX/dds/bgfx/bolonga_irr.dds",
]


def png(path, w, h, rows):
    """Writes an 8-bit RGBA PNG from rows of bytes."""
    raw = b"".join(b"\0" + r for r in rows)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def made_picture(path, w, h, seed, alpha):
    """Smooth shading, hard edges, noise and (alpha) soft cut-outs."""
    rnd = random.Random(seed)
    rows = []
    for y in range(h):
        r = bytearray()
        for x in range(w):
            n = rnd.randint(-6, 6)
            edge = ((x // 13) + (y // 9)) % 4 == 0
            cr = max(0, min(255, (x * 255) // w + n))
            cg = 60 if edge else max(0, min(255, (y * 255) // h + n))
            cb = max(0, min(255, ((x ^ y) & 63) * 3 + n))
            a = 255
            if alpha:
                d = ((x - w / 2) ** 2 + (y - h / 2) ** 2) ** 0.5 / (w / 2)
                a = max(0, min(255, int((1.2 - d) * 400)))
            r += bytes((cr, cg, cb, a))
        rows.append(bytes(r))
    png(path, w, h, rows)


def run(cmd):
    """Runs cmd; returns (CPU seconds of the process, wall seconds)."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    err = p.stderr.read().decode(errors="replace")
    p.stderr.close()
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        raise RuntimeError(" ".join(cmd) + ": " + err)
    return usage.ru_utime + usage.ru_stime, wall


def measure(tool, ref, out):
    line = subprocess.run([tool, "compare", ref, out], capture_output=True, text=True, check=True).stdout
    return {k: float(v) for k, v in (f.split("=") for f in line.split())}


def corpus(cli, work):
    os.makedirs(work, exist_ok=True)
    pics, hdrs = [], []
    for s in SOURCES + HDR_SOURCES:
        src = os.path.join(FIXTURES, s[4:]) if s.startswith("FIX/") else os.path.join(ROOT, s)
        if not os.path.exists(src):
            continue
        base = os.path.splitext(os.path.basename(s))[0]
        if s in HDR_SOURCES:
            dst = os.path.join(work, base + ".pfm")
            subprocess.run([cli, "convert", src, dst, "--first", "--format", "A32B32G32R32F", "--force"],
                           check=True, capture_output=True)
            hdrs.append(dst)
        else:
            dst = os.path.join(work, base + ".png")
            subprocess.run([cli, "convert", src, dst, "--first", "--format", "A8R8G8B8", "--force"],
                           check=True, capture_output=True)
            pics.append(dst)
    for i, (w, h, a) in enumerate([(512, 512, False), (512, 512, True), (256, 384, True)]):
        dst = os.path.join(work, "made%d.png" % i)
        if not os.path.exists(dst):
            made_picture(dst, w, h, i, a)
        pics.append(dst)
    return pics, hdrs


def pixels(path, cli):
    out = subprocess.run([cli, "info", path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.strip().startswith("0:"):
            w, h = line.split()[1].split("x")
            return int(w) * int(h)
    return 0


def table(title, rows, cols):
    print("\n### " + title)
    print("| " + " | ".join(cols) + " |")
    print("|" + "---|" * len(cols))
    for r in rows:
        print("| " + " | ".join(str(c) for c in r) + " |")


def bench_set(name, pics, encode, tool, cli, each=None):
    """Encodes every picture; returns mean PSNRs, CPU and wall sums. each, if
    given, gets (picture, PSNR RGB×A, CPU s, PSNR A) of every picture."""
    cpu = wall = 0.0
    prem = alpha = hdr = 0.0
    mp = 0.0
    for p in pics:
        out = p + "." + name + ".dds"
        c, w = run(encode(p, out))
        cpu += c
        wall += w
        m = measure(tool, p, out)
        if each is not None:
            each.append((os.path.basename(p), m["rgb_premul"], c, m["alpha"]))
        prem += min(m["rgb_premul"], 99)
        alpha += min(m["alpha"], 99)
        hdr += m["hdr"]
        mp += pixels(p, cli) / 1e6
    n = len(pics)
    return {"prem": prem / n, "alpha": alpha / n, "hdr": hdr / n, "cpu": cpu, "wall": wall, "mp": mp}


def bc1_only(a, opaque, ours):
    """BC1 picture by picture: PSNR and CPU of every setting side by side. The
    PSNR of premultiplied RGB does not see an opaque pixel written as
    transparent black, so the alpha PSNR is shown where it is not perfect."""
    settings = [("ours", ours("BC1", "normal"))]
    if os.path.exists(a.peer):
        settings.append(("peer -L18", lambda p, o: [a.peer, "-q", "-g", "-1", "-L18", p, o]))
        settings.append(("peer -L10", lambda p, o: [a.peer, "-q", "-g", "-1", "-L10", p, o]))
    results = []
    for name, enc in settings:
        best = None
        for _ in range(a.repeat):
            each = []
            bench_set("bc1_" + name.replace(" ", "_"), opaque, enc, a.measure, a.cli, each)
            best = each if best is None else [(p, m, min(c, b[2]), al) for (p, m, c, al), b in zip(each, best)]
        results.append(best)
    rows = []
    for i, p in enumerate(opaque):
        rows.append([os.path.basename(p)] + ["%.2f dB %.3f s" % (r[i][1], r[i][2]) +
                                             (" (A %.1f dB)" % r[i][3] if r[i][3] < 99 else "") for r in results])
    rows.append(["mean / sum"] + ["%.2f dB %.3f s" % (sum(min(e[1], 99) for e in r) / len(r), sum(e[2] for e in r))
                                  for r in results])
    if len(results) == 3:
        rows.append(["CPU against peer -L10", "%.3f" % (sum(e[2] for e in results[0]) /
                                                      sum(e[2] for e in results[2])), "", ""])
    table("BC1, opaque pictures", rows, ["picture"] + [n for n, _ in settings])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=os.path.join(ROOT, "build", "tavisker-cli"))
    ap.add_argument("--measure", default=os.path.join(ROOT, "build", "tavisker-bc-measure"))
    ap.add_argument("--peer", default=os.path.join(ROOT, "build-bench", "bc7enc", "bc7enc"))
    ap.add_argument("--work", default=os.path.join(ROOT, "build-bench", "bc-bench"))
    ap.add_argument("--big", action="store_true")
    ap.add_argument("--bc1", action="store_true")
    ap.add_argument("--repeat", type=int, default=1)
    a = ap.parse_args()
    pics, hdrs = corpus(a.cli, a.work)
    print("corpus: %d pictures, %d HDR pictures" % (len(pics), len(hdrs)))

    # BC1 stores one bit of alpha: it is compared on the opaque pictures only.
    opaque = []
    for p in pics:
        flat = p + ".flat.ppm"
        subprocess.run([a.cli, "convert", p, flat, "--force"], check=True, capture_output=True)
        if measure(a.measure, p, flat)["alpha"] >= 999:
            opaque.append(p)
    def ours(fmt, level, extra=()):
        return lambda p, o: [a.cli, "convert", p, o, "--format", fmt, "--option", "dds.quality=" + level,
                             "--force", *extra]
    if a.bc1:
        bc1_only(a, opaque, ours)
        return
    rows = []
    settings = [("ours BC7 fast", ours("BC7", "fast")), ("ours BC7 normal", ours("BC7", "normal")),
                ("ours BC7 best", ours("BC7", "best"))]
    if os.path.exists(a.peer):
        for u in (0, 2, 4):
            settings.append(("peer BC7 -u%d" % u, lambda p, o, u=u: [a.peer, "-q", "-g", "-u%d" % u, p, o]))
        settings.append(("peer BC1 -L18", lambda p, o: [a.peer, "-q", "-g", "-1", "-L18", p, o]))
        settings.append(("peer BC1 -L10", lambda p, o: [a.peer, "-q", "-g", "-1", "-L10", p, o]))
    settings.append(("ours BC1", ours("BC1", "normal")))
    for name, enc in settings:
        if "BC1" in name:
            name += " (%d opaque)" % len(opaque)
        r = bench_set(name.replace(" ", "_"), opaque if "BC1" in name else pics, enc, a.measure, a.cli)
        rows.append((name, "%.2f" % r["prem"], "%.2f" % r["alpha"], "%.2f" % r["cpu"], "%.2f" % r["wall"],
                     "%.2f" % (r["mp"] / r["cpu"])))
        sys.stdout.flush()
    table("LDR corpus (%d pictures), whole processes" % len(pics), rows,
          ["setting", "PSNR RGB×A dB", "PSNR A dB", "CPU s", "wall s", "MP per CPU s"])

    rows = []
    for level in ("fast", "normal", "best"):
        for fmt in ("BC6H", "BC6H_SF16"):
            r = bench_set(fmt + level, hdrs, ours(fmt, level), a.measure, a.cli)
            rows.append((fmt + " " + level, "%.2f" % r["hdr"], "%.2f" % r["cpu"], "%.2f" % r["wall"],
                         "%.2f" % (r["mp"] / r["cpu"])))
    table("HDR corpus (%d pictures), tone-mapped PSNR" % len(hdrs), rows,
          ["setting", "PSNR dB", "CPU s", "wall s", "MP per CPU s"])

    if a.big:
        big = os.path.join(a.work, "big4096.png")
        if not os.path.exists(big):
            made_picture(big, 4096, 4096, 42, True)
        rows = []
        for level in ("fast", "normal"):
            c, w = run([a.cli, "convert", big, big + ".dds", "--format", "BC7", "--mipmaps", "--option",
                        "dds.quality=" + level, "--force"])
            rows.append(("BC7 " + level + " + mips", "%.2f" % c, "%.2f" % w))
        table("4096x4096 RGBA, whole process", rows, ["setting", "CPU s", "wall s"])


if __name__ == "__main__":
    main()

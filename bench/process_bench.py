#!/usr/bin/python3
"""Whole-process conversions: tavisker-cli side by side with ImageMagick's
convert and Pillow, on one generated 4096x4096 texture, in the same run.

Each command runs --runs times, the tools taking turns so that a busy moment
hits all of them alike; the median wall time counts, and the peak resident
memory comes from the kernel's accounting of the finished child (wait4).
Outputs are checked too: lossless outputs must decode to the texture's
pixels, PNG sizes are compared, and lossy outputs (JPEG, DXT5) are compared
by their RMSE against the source.

Needs /usr/bin/convert (imagemagick) and Pillow (python3-pil), installed by
./build.sh bench-deps. Run by `make bench` after the kernel benchmarks.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageStat

SIZE = 4096
MAGICK = "/usr/bin/convert"  # not a wrapper earlier on PATH
PYTHON = "/usr/bin/python3"
TIME_GOAL = 0.5  # of the faster peer
MEMORY_GOAL = 1.5  # of the decoded top level plus the input file
SIZE_GOAL = 1.03  # of the smaller peer output, for lossless compression


def generate(work):
    """The texture as PNG, DDS DXT5 with mipmaps (made by ImageMagick, so the
    input is nobody's own output) and JPEG quality 90."""
    png = os.path.join(work, "texture.png")
    dds = os.path.join(work, "texture.dds")
    jpg = os.path.join(work, "texture.jpg")
    if not all(os.path.exists(p) for p in (png, dds, jpg)):
        n = SIZE
        # Smooth ramps, a fractal with hard edges and fine noise: what a
        # painted texture with detail has, neither flat nor random.
        red = Image.linear_gradient("L").resize((n, n))
        green = Image.radial_gradient("L").resize((n, n))
        noise = Image.effect_noise((n, n), 8)
        fractal = Image.effect_mandelbrot((n, n), (-2.2, -1.4, 0.8, 1.4), 60)
        blue = Image.blend(fractal, noise, 0.3)
        alpha = Image.linear_gradient("L").rotate(90).resize((n, n))
        texture = Image.merge("RGBA", (ImageChops.add(red, noise, 2, -64), green, blue, alpha))
        texture.save(png)
        texture.convert("RGB").save(jpg, quality=90)
        subprocess.run([MAGICK, png, "-define", "dds:compression=dxt5", "-define", "dds:mipmaps=12", dds],
                       check=True)
    return png, dds, jpg


def run(command, cpu=None):
    """Wall seconds and peak resident KiB of one process; raises on failure.
    CPU seconds (user + system) are appended to the list cpu when given.

    The file system's pending writes are flushed first and outside the
    timing: tavisker-cli syncs its output before moving it into place, and on
    ext4 that sync commits the journal, which would otherwise also write out
    the 50-64 MiB the previous tool left unwritten. Each process then pays for
    its own output only."""
    os.sync()
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.perf_counter() - start
    err = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({child.returncode}): {err.strip()}")
    if cpu is not None:
        cpu.append(usage.ru_utime + usage.ru_stime)
    return seconds, usage.ru_maxrss


def pillow(code):
    return [PYTHON, "-c", "import sys; from PIL import Image; " + code]


def rmse(a, b):
    """Root mean square difference over all channels."""
    diff = ImageStat.Stat(ImageChops.difference(a, b))
    return (sum(v * v for v in diff.rms) / len(diff.rms)) ** 0.5


def read_pam(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + 7
    fields = dict(line.split(b" ", 1) for line in data[3:end - 7].split(b"\n") if b" " in line)
    mode = {b"RGB_ALPHA": "RGBA", b"RGB": "RGB"}[fields[b"TUPLTYPE"].strip()]
    return Image.frombytes(mode, (int(fields[b"WIDTH"]), int(fields[b"HEIGHT"])), data[end:])


def open_output(path):
    return read_pam(path) if path.endswith(".pam") else Image.open(path)


def results_time(results, name):
    return next(r[4] for r in results if r[0] == name)


def times_of(results, name):
    return next(r[8] for r in results if r[0] == name)


# ---------------------------------------------------------------------------
# The PNG corpus: the same conversions on each kind of content, since deflate
# and the row filters behave very differently on noise, photographs, painted
# textures and flat art.

KINDS = ("noise", "photo", "texture", "flat")
PHOTO = "/work/shared/fixtures/jpeg/pillow/flower.jpg"  # any real photograph will do


def generate_kind(kind, work, photo):
    """Source PNG, DDS DXT5 (top level only, made by ImageMagick) and JPEG
    q90 of one kind of content, made here and kept in the work folder."""
    png, dds, jpg = (os.path.join(work, f"{kind}.{e}") for e in ("png", "dds", "jpg"))
    if all(os.path.exists(p) for p in (png, dds, jpg)):
        return png, dds, jpg
    n = SIZE
    if kind == "noise":
        # A plasma fractal: noisy at every scale, as the hardest real content is.
        subprocess.run([MAGICK, "-seed", "1", "-size", f"{n}x{n}", "plasma:fractal", "-depth", "8", png], check=True)
    elif kind == "photo":
        # A real photograph scaled up, with the grain of a camera sensor.
        if photo and os.path.exists(photo):
            base = Image.open(photo).convert("RGB").resize((n, n), Image.LANCZOS)
        else:
            base = Image.merge("RGB", [Image.effect_mandelbrot((n, n), (-2.0 + k / 10, -1.2, 0.6, 1.2), 90)
                                       for k in range(3)]).filter(ImageFilter.GaussianBlur(6))
        grain = Image.merge("RGB", [Image.effect_noise((n, n), 6) for _ in range(3)])
        ImageChops.add(base, grain, 1, -128).save(png)
    elif kind == "texture":
        # The texture of the conversions above, with its mipmapped DDS.
        return generate(work)
    else:
        # Flat art: shapes and strokes in a dozen colours, no smoothing.
        rng = random.Random(1)
        colours = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(12)]
        art = Image.new("RGB", (n, n), colours[0])
        draw = ImageDraw.Draw(art)
        for _ in range(400):
            x, y, w, h = rng.randrange(n), rng.randrange(n), rng.randrange(40, 900), rng.randrange(40, 900)
            shape = rng.choice((draw.rectangle, draw.ellipse))
            shape((x, y, x + w, y + h), fill=rng.choice(colours), outline=rng.choice(colours),
                  width=rng.randrange(1, 9))
        for _ in range(150):
            draw.line([(rng.randrange(n), rng.randrange(n)) for _ in range(4)], fill=rng.choice(colours),
                      width=rng.randrange(1, 12))
        art.save(png)
    subprocess.run([MAGICK, png, "-define", "dds:compression=dxt5", "-define", "dds:mipmaps=0", dds], check=True)
    Image.open(png).convert("RGB").save(jpg, quality=90)
    return png, dds, jpg


def magick_rgba(path):
    """ImageMagick's own reading of a file, as 8-bit RGBA bytes."""
    return subprocess.run([MAGICK, path, "-depth", "8", "rgba:-"], check=True, capture_output=True).stdout


def corpus(args, cli):
    """Each kind: DDS -> PNG, the same at the fast level, JPEG -> PNG and
    PNG -> DXT5 (top level), against ImageMagick and Pillow, with wall and
    CPU times (median of --runs) and PNG sizes; every PNG we write must read
    in Pillow and ImageMagick as exactly our pixels."""
    kinds = args.kinds.split(",")
    for kind in kinds:
        if not os.path.exists(os.path.join(args.work, f"{kind}.dds")):
            subprocess.run([PYTHON, os.path.abspath(__file__), "--generate-kind", kind, "--cli", cli,
                            "--work", args.work, "--photo", args.photo], check=True)
    rows = []
    for kind in kinds:
        png, dds, jpg = (os.path.join(args.work, f"{kind}.{e}") for e in ("png", "dds", "jpg"))
        def out(case, tool, ext):
            return os.path.join(args.work, f"{kind}-{case}-{tool}.{ext}")
        first = ["-define", "dds:skip-mipmaps=true", dds + "[0]"]
        cases = [
            ("DDS -> PNG", "png", {
                "tavisker": [cli, "convert", dds, out(1, "tavisker", "png"), "--first", "--force"],
                "ImageMagick": [MAGICK, *first, out(1, "ImageMagick", "png")],
                "Pillow": pillow(f"Image.open({dds!r}).save({out(1, 'Pillow', 'png')!r})")}),
            ("DDS -> PNG fast", "png", {
                "tavisker": [cli, "convert", dds, out(2, "tavisker", "png"), "--first", "--force",
                             "--option", "png.compresslevel=1"]}),
            ("DDS -> PAM", "pam", {
                "tavisker": [cli, "convert", dds, out(3, "tavisker", "pam"), "--first", "--force"]}),
            ("JPEG -> PNG", "png", {
                "tavisker": [cli, "convert", jpg, out(4, "tavisker", "png"), "--force"],
                "ImageMagick": [MAGICK, jpg, out(4, "ImageMagick", "png")],
                "Pillow": pillow(f"Image.open({jpg!r}).save({out(4, 'Pillow', 'png')!r})")}),
            ("PNG -> DXT5", "dds", {
                "tavisker": [cli, "convert", png, out(5, "tavisker", "dds"), "--force",
                             "--option", "dds.compression=dxt5"],
                "ImageMagick": [MAGICK, png, "-define", "dds:compression=dxt5", "-define", "dds:mipmaps=0",
                                out(5, "ImageMagick", "dds")]}),
        ]
        measured = {}
        for number, (name, ext, commands) in enumerate(cases, 1):
            walls = {t: [] for t in commands}
            cpus = {t: [] for t in commands}
            for _ in range(args.runs):
                for tool, command in commands.items():
                    walls[tool].append(run(command, cpus[tool])[0])
            measured[name] = {t: (statistics.median(walls[t]), statistics.median(cpus[t])) for t in commands}
            print(f"  {kind} {name}: " + ", ".join(f"{t} {w:.3f} s ({c:.3f} s CPU)"
                                                   for t, (w, c) in measured[name].items()), flush=True)
        # The fast level is measured against the peers' default writes.
        for tool in ("ImageMagick", "Pillow"):
            measured["DDS -> PNG fast"][tool] = measured["DDS -> PNG"][tool]
        for number, (name, ext, commands) in enumerate(cases, 1):
            if name == "DDS -> PAM":
                continue
            times = measured[name]
            peer = min((w, t) for t, (w, _) in times.items() if t != "tavisker")[1]
            ours = times["tavisker"]
            row = [kind, name, ours, times.get("ImageMagick"), times.get("Pillow"), ours[0] / times[peer][0],
                   ours[1] / times[peer][1]]
            if ext == "png":
                source_case = 1 if name.startswith("DDS") else 4
                ours_png = out(number, "tavisker", "png")
                peers = {t: os.path.getsize(out(source_case, t, "png")) for t in ("ImageMagick", "Pillow")}
                row.append(os.path.getsize(ours_png) / min(peers.values()))
                # Our pixels: the PAM of the DDS, or Pillow's reading of the JPEG.
                mine = Image.open(ours_png).convert("RGBA").tobytes()
                truth = (read_pam(out(3, "tavisker", "pam")) if source_case == 1
                         else Image.open(out(4, "Pillow", "png"))).convert("RGBA").tobytes()
                row.append(mine == truth and magick_rgba(ours_png) == mine)
            else:
                row += [None, None]
            if name == "DDS -> PNG fast":
                # The write alone: the fast process less the one that writes a PAM.
                write = ours[0] - measured["DDS -> PAM"]["tavisker"][0]
                row.append(SIZE * SIZE / 1e6 / write if write > 0 else float("inf"))
            else:
                row.append(None)
            rows.append(row)

    def cell(v):
        return f"{v[0]:6.3f}/{v[1]:6.3f}" if v else "-"
    print(f"\nPNG corpus, {SIZE}x{SIZE}, median of {args.runs} runs; times wall/CPU s; ratios against the faster "
          f"peer (goal time <= {TIME_GOAL}; size <= 1.00 of the smaller peer's PNG)")
    print(f"  {'kind':8} {'conversion':16} {'tavisker':>13} {'ImageMagick':>13} {'Pillow':>13}  wall  cpu   size"
          "   exact  write MP/s")
    for kind, name, ours, im, pil, wall, cpu, size, exact, rate in rows:
        print(f"  {kind:8} {name:16} {cell(ours):>13} {cell(im):>13} {cell(pil):>13} {wall:5.2f} {cpu:5.2f} "
              + (f"{size:6.3f} {'yes' if exact else 'NO':>5}" if size is not None else f"{'-':>6} {'-':>5}")
              + (f"  {rate:6.0f}" if rate is not None else ""))
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cli", required=True, help="the tavisker-cli binary")
    parser.add_argument("--work", default="build-bench/process-bench", help="folder for inputs and outputs")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--generate", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--generate-kind", help=argparse.SUPPRESS)
    parser.add_argument("--corpus", action="store_true",
                        help="the PNG corpus (noise, photo, texture, flat art) instead of the texture's conversions")
    parser.add_argument("--kinds", default=",".join(KINDS), help="which kinds of the corpus, comma-separated")
    parser.add_argument("--photo", default=PHOTO, help="the photograph the corpus scales up")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    cli = os.path.abspath(args.cli)
    if args.generate:
        generate(args.work)
        return 0
    if args.generate_kind:
        generate_kind(args.generate_kind, args.work, args.photo)
        return 0
    if args.corpus:
        return corpus(args, cli)
    # Made in a child: the timed children are forked from this process, and
    # a fork counts the parent's resident pages until it execs.
    if not os.path.exists(os.path.join(args.work, "texture.dds")):
        subprocess.run([PYTHON, os.path.abspath(__file__), "--generate", "--cli", cli, "--work", args.work],
                       check=True)
    png, dds, jpg = generate(args.work)
    def out(case, tool, ext):
        return os.path.join(args.work, f"out{case}-{tool}.{ext}")
    first_dds = ["-define", "dds:skip-mipmaps=true", dds + "[0]"]

    # name, input, decoded top-level bytes, output extension, then per tool
    # the command (None: the tool cannot do it) and how the output is judged.
    cases = [
        ("DDS DXT5 -> PAM", dds, SIZE * SIZE * 4, "pam",
         {"tavisker": [cli, "convert", dds, out(1, "tavisker", "pam"), "--first", "--force"],
          "ImageMagick": [MAGICK, *first_dds, out(1, "ImageMagick", "pam")],
          # Pillow has no PAM writer: its nearest is a PPM without alpha.
          "Pillow": pillow(f"Image.open({dds!r}).convert('RGB').save({out(1, 'Pillow', 'ppm')!r})")},
         "lossless"),
        ("DDS DXT5 -> PNG", dds, SIZE * SIZE * 4, "png",
         {"tavisker": [cli, "convert", dds, out(2, "tavisker", "png"), "--first", "--force"],
          "ImageMagick": [MAGICK, *first_dds, out(2, "ImageMagick", "png")],
          "Pillow": pillow(f"Image.open({dds!r}).save({out(2, 'Pillow', 'png')!r})")},
         "png"),
        ("DDS DXT5 -> JPEG q90", dds, SIZE * SIZE * 4, "jpg",
         {"tavisker": [cli, "convert", dds, out(3, "tavisker", "jpg"), "--first", "--force",
                       "--option", "jpeg.quality=90"],
          "ImageMagick": [MAGICK, *first_dds, "-quality", "90", out(3, "ImageMagick", "jpg")],
          "Pillow": pillow(f"Image.open({dds!r}).convert('RGB').save({out(3, 'Pillow', 'jpg')!r}, quality=90)")},
         "lossy-top"),
        ("DDS DXT5 -> BMP", dds, SIZE * SIZE * 4, "bmp",
         {"tavisker": [cli, "convert", dds, out(4, "tavisker", "bmp"), "--first", "--force"],
          "ImageMagick": [MAGICK, *first_dds, out(4, "ImageMagick", "bmp")],
          "Pillow": pillow(f"Image.open({dds!r}).save({out(4, 'Pillow', 'bmp')!r})")},
         "lossless"),
        ("PNG -> DDS DXT5 + mipmaps", png, SIZE * SIZE * 4, "dds",
         {"tavisker": [cli, "convert", png, out(5, "tavisker", "dds"), "--mipmaps", "--force",
                       "--option", "dds.compression=dxt5"],
          "ImageMagick": [MAGICK, png, "-define", "dds:compression=dxt5", "-define", "dds:mipmaps=12",
                          out(5, "ImageMagick", "dds")],
          "Pillow": None},  # this Pillow writes no compressed DDS
         "lossy-source"),
        ("JPEG -> PNG", jpg, SIZE * SIZE * 3, "png",
         {"tavisker": [cli, "convert", jpg, out(6, "tavisker", "png"), "--force"],
          "ImageMagick": [MAGICK, jpg, out(6, "ImageMagick", "png")],
          "Pillow": pillow(f"Image.open({jpg!r}).save({out(6, 'Pillow', 'png')!r})")},
         "png"),
    ]

    results = []
    for number, (name, source_file, decoded, ext, commands, judge) in enumerate(cases, 1):
        times = {tool: [] for tool, c in commands.items() if c}
        peaks = {tool: 0 for tool in times}
        active = list(times)
        for round_ in range(args.runs):
            for tool in active:
                seconds, kib = run(commands[tool])
                times[tool].append(seconds)
                peaks[tool] = max(peaks[tool], kib)
            if round_ == 0:
                # A peer more than twice as slow as the other cannot be the
                # yardstick: one run of it is shown, which keeps the whole
                # benchmark within minutes.
                peers = [t for t in active if t != "tavisker"]
                if len(peers) > 1:
                    fastest = min(times[t][0] for t in peers)
                    active = [t for t in active if t == "tavisker" or times[t][0] <= 2 * fastest]
        medians = {tool: statistics.median(t) for tool, t in times.items()}
        outputs = {tool: out(number, tool, "ppm" if tool == "Pillow" and ext == "pam" else ext) for tool in times}
        results.append((name, source_file, decoded, ext, medians, peaks, outputs, judge, times))
        print(f"  {name}: " + ", ".join(f"{t} {m:.3f} s" for t, m in medians.items()), flush=True)

    print(f"\nWhole processes, {SIZE}x{SIZE} texture, median of {args.runs} runs "
          f"(goals: time <= {TIME_GOAL} of the faster peer, peak memory <= {MEMORY_GOAL} x "
          f"(decoded top level + input file){', PNG output <= %.0f%% of the smaller peer' % (SIZE_GOAL * 100)})")
    print(f"  {'conversion':27} {'tavisker':>15} {'ImageMagick':>15} {'Pillow':>15}   ratio  time   memory MiB"
          "   (* one run: more than twice as slow as the other peer)")
    for name, source_file, decoded, ext, medians, peaks, outputs, judge, _ in results:
        cells = []
        for tool in ("tavisker", "ImageMagick", "Pillow"):
            once = "*" if tool in times_of(results, name) and len(times_of(results, name)[tool]) == 1 < args.runs else " "
            cells.append(f"{medians[tool]:6.3f}s{once}{peaks[tool] / 1024:4.0f}M" if tool in medians else "-")
        peer = min(m for t, m in medians.items() if t != "tavisker")
        ratio = medians["tavisker"] / peer
        limit = MEMORY_GOAL * (decoded + os.path.getsize(source_file)) / 2**20
        mem = peaks["tavisker"] / 1024
        print(f"  {name:27} {cells[0]:>15} {cells[1]:>15} {cells[2]:>15}   {ratio:5.2f}  "
              f"{'ok  ' if ratio <= TIME_GOAL else 'MISS'}   {mem:4.0f} of {limit:4.0f} "
              f"{'ok' if mem <= limit else 'MISS'}")

    # Only now are images loaded into this process (see above).
    print("  Outputs:")
    source = Image.open(png).convert("RGBA")
    own_decode = {t: open_output(p).convert("RGB") for t, p in results[0][6].items()}  # each tool's own DXT5 decode
    own_pam = open_output(results[0][6]["tavisker"])
    for name, source_file, decoded, ext, medians, peaks, outputs, judge, _ in results:
        ours = open_output(outputs["tavisker"])
        if judge == "lossless":
            # Decoders may round the DXT5 colour steps differently: Pillow's
            # decode of the same texture is shown as a yardstick for the PAM,
            # and every other lossless output must hold exactly the PAM's
            # pixels (a 32-bit BMP without masks has no alpha to readers).
            if ext == "pam":
                reference, mode = Image.open(dds), "RGBA"
            else:
                reference, mode = own_pam, "RGB" if ext == "bmp" else "RGBA"
            worst = max(high for _, high in ImageChops.difference(ours.convert(mode), reference.convert(mode))
                        .getextrema())
            what = "Pillow's decode of the texture" if ext == "pam" else f"the PAM ({mode})"
            print(f"    {name}: largest difference from {what}: {worst}"
                  + ("" if ext == "pam" else f" {'ok' if worst == 0 else 'MISS'}"))
        elif judge == "png":
            reference = own_pam if source_file == dds else Image.open(outputs["Pillow"])
            same = ours.convert("RGBA").tobytes() == reference.convert("RGBA").tobytes()
            sizes = {t: os.path.getsize(p) for t, p in outputs.items()}
            smaller = min(s for t, s in sizes.items() if t != "tavisker")
            ratio = sizes["tavisker"] / smaller
            print(f"    {name}: pixels as in {'our PAM' if source_file == dds else 'Pillow' + chr(39) + 's PNG'}: "
                  + f"{'yes' if same else 'NO'}; bytes "
                  + ", ".join(f"{t} {s / 2**20:.2f} MiB" for t, s in sizes.items())
                  + f"; x{ratio:.3f} of the smaller peer {'ok' if ratio <= SIZE_GOAL else 'MISS'}")
        else:
            if judge == "lossy-top":
                # Against each tool's own decode of the DDS: the JPEG step alone.
                errors = {t: rmse(open_output(p).convert("RGB"), own_decode[t]) for t, p in outputs.items()}
            else:
                # Against the source, alpha included: DXT5 codes it in blocks of its own.
                errors = {t: rmse(open_output(p).convert("RGBA"), source) for t, p in outputs.items()}
            peer = min((m, t) for t, m in results_time(results, name).items() if t != "tavisker")[1]
            verdict = "ok" if errors["tavisker"] <= errors[peer] + 1e-9 else "MISS"
            print(f"    {name}: RMSE " + ", ".join(f"{t} {e:.3f}" for t, e in errors.items())
                  + f" ({verdict} against the faster peer, {peer}); bytes "
                  + ", ".join(f"{t} {os.path.getsize(p) / 2**20:.2f} MiB" for t, p in outputs.items()))
    return 0


if __name__ == "__main__":
    sys.exit(main())

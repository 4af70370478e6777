# Writes reference_hashes.tsv: for every frame of the PNG/APNG/MNG files here,
# an FNV-1a 64 hash of the frame as 8-bit R, G, B, A bytes, with fully
# transparent pixels zeroed (their colour carries no meaning). PNG and APNG
# frames are decoded by Pillow (16-bit samples reduced by >> 8); MNG frames
# and JNG images by ImageMagick. Run by hand with /usr/bin/python3; the tests only read the
# table.
import glob, os, subprocess, tempfile
from PIL import Image

def fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h

def rgba_of(im):
    if im.mode in ('I', 'I;16', 'I;16B'):
        return Image.frombytes('L', im.size, bytes(v >> 8 for v in im.getdata())).convert('RGBA')
    return im.convert('RGBA')

def cleaned(raw):
    out = bytearray(raw)
    for i in range(0, len(out), 4):
        if out[i + 3] == 0:
            out[i:i + 4] = b'\0\0\0\0'
    return bytes(out)

# Left out, each tested on its own: Pillow leaves the tRNS value of low-depth
# and 16-bit gray unapplied, and its "over" blending keeps the source colour
# where the APNG definition mixes it with the canvas.
PILLOW_DIFFERS = {'tbbn0g04.png', 'tbwn0g16.png', 'apng_mode_grayscale_alpha.png'}

rows = []
for f in sorted(set(glob.glob('*.png')) - PILLOW_DIFFERS - set(glob.glob('fuzz-*'))):
    im = Image.open(f)
    skip = 1 if im.info.get('default_image') else 0
    for k in range(skip, getattr(im, 'n_frames', 1)):
        im.seek(k)
        r = rgba_of(im)
        rows.append((f, k - skip, r.size[0], r.size[1], fnv(cleaned(r.tobytes()))))
for f in sorted(glob.glob('*.mng') + glob.glob('*.jng')):
    with tempfile.TemporaryDirectory() as d:
        subprocess.run(['convert', f, 'PNG32:' + os.path.join(d, 'f%03d.png')], check=True)
        for k, p in enumerate(sorted(glob.glob(os.path.join(d, '*.png')))):
            r = Image.open(p).convert('RGBA')
            rows.append((f, k, r.size[0], r.size[1], fnv(cleaned(r.tobytes()))))
with open('reference_hashes.tsv', 'w') as out:
    for f, k, w, h, x in rows:
        out.write(f'{f}\t{k}\t{w}\t{h}\t{x:016x}\n')

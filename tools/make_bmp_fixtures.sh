#!/usr/bin/env bash
# Regenerates the BMP fixtures under tests/data/bmp/ with real encoders, and
# the reference pixels that a real decoder reads from them.
#
#   tools/make_bmp_fixtures.sh [path/to/bmpsuite]
#
# Needs ImageMagick (convert), netpbm (ppmtobmp, bmptopnm) and python3; on
# Debian: apt-get install -y imagemagick netpbm python3.  The tests only read
# the committed results, so neither the build nor CI needs these tools.
#
# What it makes, from one 13 x 7 source picture:
#   - BMPs written by ImageMagick: 1, 4 and 8 bits (bmp3), 8-bit RLE, core
#     (OS/2 1.x, bmp2) headers at 4, 8 and 24 bits, 24 bits, 32 bits
#     (BI_RGB), and V5 headers with 16-bit (5-5-5, 5-6-5) and 32-bit bit
#     fields; and by netpbm's ppmtobmp: 24 bits with a Windows and a core
#     header.
#   - Forms neither tool writes, made from those files by rewriting only the
#     headers or the row order (python below): 4-bit RLE (the 4-bit file's
#     indices run-length encoded), top-down (rows reversed, height negated),
#     16-bit BI_RGB 5-5-5 with a 40-byte header, and 40-byte headers followed
#     by BI_BITFIELDS masks (16 and 32 bits).
#   - For every BMP, NAME.ppm: the pixels ImageMagick decodes from that very
#     file (binary PPM, 8 bits per sample).
#   - bmpsuite_g.tsv: for every file of the BMP Suite's g/ folder, its size
#     and an FNV-1a 64-bit hash of the RGB bytes (rows top to bottom) of its
#     reference rendering in html/, when the suite is present.
#
# The source picture's samples are chosen so that every 16-bit sample widens
# to the same 8-bit value whether a decoder replicates the top bits (as
# ImageMagick does) or scales with rounding (as the BMP Suite's references
# do): its red and blue are 5-bit values and its green both 5- and 6-bit
# values on which the two rules agree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/tests/data/bmp"
suite="${1:-$root/../shared/bmp/bmpsuite}"
for tool in convert identify ppmtobmp bmptopnm python3; do
  command -v "$tool" >/dev/null || { echo "make_bmp_fixtures: $tool is missing" >&2; exit 1; }
done
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

python3 - <<'EOF'
rep5 = lambda v: (v << 3) | (v >> 2)
rnd5 = lambda v: (v * 255 + 15) // 31
rep6 = lambda u: (u << 2) | (u >> 4)
rnd6 = lambda u: (u * 255 + 31) // 63
safe5 = sorted({rep5(v) for v in range(32) if rep5(v) == rnd5(v)})
safe6 = {rep6(u) for u in range(64) if rep6(u) == rnd6(u)}
green = sorted(set(safe5) & safe6)
w, h = 13, 7
rows = bytearray()
for y in range(h):
    for x in range(w):
        if y % 3 == 0 and x < 7:  # a run of one colour, for the RLE files
            px = (safe5[5 * y % len(safe5)], green[y % len(green)], safe5[-1 - y])
        else:
            px = (safe5[2 * x % len(safe5)], green[(x + y) % len(green)],
                  safe5[(27 - 3 * y - x) % len(safe5)])
        rows += bytes(px)
open("src.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + rows)
EOF

im() { convert src.ppm "$@"; }
im -colors 2 -compress none -define bmp:format=bmp3 pal1.bmp
im -colors 16 -compress none -define bmp:format=bmp3 pal4.bmp
im -type palette -compress none -define bmp:format=bmp3 pal8.bmp
im -type palette -compress RLE -define bmp:format=bmp3 pal8rle.bmp
im -colors 16 -compress none -define bmp:format=bmp2 core4.bmp
im -type palette -compress none -define bmp:format=bmp2 core8.bmp
im -type truecolor -compress none -define bmp:format=bmp2 core24.bmp
im -type truecolor -compress none -define bmp:format=bmp3 rgb24.bmp
im -alpha on -define bmp3:alpha=true -define bmp:format=bmp3 rgb32.bmp
im -define bmp:subtype=RGB555 rgb16-555-v5.bmp
im -define bmp:subtype=RGB565 rgb16-565-v5.bmp
im -alpha on -define bmp:format=bmp rgb32-v5.bmp
ppmtobmp -windows -bpp=24 src.ppm > rgb24-netpbm.bmp 2>/dev/null
ppmtobmp -os2 -bpp=24 src.ppm > core24-netpbm.bmp 2>/dev/null

python3 - <<'EOF'
import struct

def parse(name):
    d = bytearray(open(name, "rb").read())
    offset, hsize = struct.unpack_from("<II", d, 10)
    width, height, _, bits, comp = struct.unpack_from("<iiHHI", d, 18)
    stride = (width * bits + 31) // 32 * 4
    return d, offset, hsize, width, height, bits, comp, stride

def finish(header, pixels, name):
    header = bytearray(header)
    struct.pack_into("<I", header, 2, len(header) + len(pixels))
    struct.pack_into("<I", header, 10, len(header))
    open(name, "wb").write(bytes(header) + bytes(pixels))

def top_down(src, name):
    d, offset, hsize, width, height, bits, comp, stride = parse(src)
    rows = [d[offset + r * stride: offset + (r + 1) * stride] for r in range(height)]
    header = bytearray(d[:offset])
    struct.pack_into("<i", header, 22, -height)
    open(name, "wb").write(bytes(header) + b"".join(reversed(rows)))

def forty_byte(src, name, masks):
    # The V5 file's first 40 header bytes, then (for BI_BITFIELDS) its three
    # masks, then its pixels.
    d, offset, hsize, width, height, bits, comp, stride = parse(src)
    header = bytearray(d[:14 + 40])
    struct.pack_into("<I", header, 14, 40)
    if masks:
        header += d[14 + 40:14 + 52]
    else:
        struct.pack_into("<I", header, 30, 0)
    finish(header, d[offset:offset + stride * height], name)

def rle4(src, name):
    d, offset, hsize, width, height, bits, comp, stride = parse(src)
    out = bytearray()
    for r in range(height):
        row = d[offset + r * stride: offset + (r + 1) * stride]
        idx = [(row[x // 2] >> (4 if x % 2 == 0 else 0)) & 15 for x in range(width)]
        x = 0
        while x < width:
            n = 1
            while x + n < width and n < 255 and idx[x + n] == idx[x]:
                n += 1
            if n >= 3:  # encoded run of one index
                out += bytes([n, idx[x] * 17])
                x += n
                continue
            # absolute run up to the next run of three equal indices
            e = x
            while e < width and e - x < 255 and not (
                    e + 2 < width and idx[e] == idx[e + 1] == idx[e + 2]):
                e += 1
            n = e - x
            if n < 3:  # too short for an absolute run: an encoded pair
                n = min(2, width - x)
                hi, lo = idx[x], idx[x + 1] if n == 2 else 0
                out += bytes([n, hi * 16 + lo])
            else:
                packed = bytearray()
                for i in range(0, n, 2):
                    packed.append(idx[x + i] * 16 + (idx[x + i + 1] if i + 1 < n else 0))
                if len(packed) % 2:
                    packed.append(0)
                out += bytes([0, n]) + packed
            x += n
        out += b"\x00\x00"
    out[-2:] = b"\x00\x01"  # the last end of row becomes the end of picture
    header = bytearray(d[:offset])
    struct.pack_into("<I", header, 30, 2)
    struct.pack_into("<I", header, 34, len(out))
    struct.pack_into("<I", header, 2, len(header) + len(out))
    open(name, "wb").write(bytes(header) + bytes(out))

top_down("rgb24.bmp", "rgb24topdown.bmp")
top_down("pal8.bmp", "pal8topdown.bmp")
top_down("rgb32.bmp", "rgb32topdown.bmp")
forty_byte("rgb16-555-v5.bmp", "rgb16-555.bmp", masks=False)
forty_byte("rgb16-565-v5.bmp", "rgb16-565.bmp", masks=True)
forty_byte("rgb32-v5.bmp", "rgb32bf.bmp", masks=True)
rle4("pal4.bmp", "pal4rle.bmp")
EOF

rm -f "$out"/*.bmp "$out"/*.ppm
for bmp in *.bmp; do
  name="${bmp%.bmp}"
  convert "$bmp" -depth 8 ppm:"$name.ppm"
  # netpbm as a second opinion where it reads the form.
  if ! bmptopnm "$bmp" > "$name.np" 2>/dev/null ||
     ! cmp -s <(convert "$name.np" -depth 8 rgb:-) <(convert "$name.ppm" -depth 8 rgb:-); then
    echo "note: netpbm decodes $bmp differently or not at all" >&2
  fi
  cp "$bmp" "$name.ppm" "$out/"
done

if [ -d "$suite/g" ]; then
  python3 - "$suite" "$out/bmpsuite_g.tsv" <<'EOF'
import struct, subprocess, sys
suite, table = sys.argv[1], sys.argv[2]
refs = {}
for line in open(f"{suite}/reference_map.tsv"):
    bmp, _, pngs = line.rstrip("\n").partition("\t")
    if bmp.startswith("g/"):
        refs[bmp] = pngs.split()
lines = ["# g/ file, width, height, FNV-1a 64 of the reference's RGB rows (top first)"]
for bmp in sorted(refs):
    d = open(f"{suite}/{bmp}", "rb").read()
    hsize = struct.unpack_from("<I", d, 14)[0]
    if hsize == 12:
        w, h = struct.unpack_from("<HH", d, 18)
    else:
        w, h = struct.unpack_from("<ii", d, 18)
    h = abs(h)
    for png in refs[bmp]:  # the first rendering of the file's own size
        size = subprocess.run(["identify", "-format", "%w %h", f"{suite}/{png}"],
                              capture_output=True, text=True, check=True).stdout.split()
        if [int(size[0]), int(size[1])] == [w, h]:
            break
    else:
        sys.exit(f"no reference of size {w}x{h} for {bmp}")
    rgb = subprocess.run(["convert", f"{suite}/{png}", "-depth", "8", "rgb:-"],
                         capture_output=True, check=True).stdout
    assert len(rgb) == 3 * w * h, bmp
    hsh = 0xcbf29ce484222325
    for b in rgb:
        hsh = ((hsh ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    lines.append(f"{bmp[2:]}\t{w}\t{h}\t{hsh:016x}")
open(table, "w").write("\n".join(lines) + "\n")
EOF
else
  echo "note: no BMP Suite at $suite; bmpsuite_g.tsv left as it is" >&2
fi
ls -l "$out"

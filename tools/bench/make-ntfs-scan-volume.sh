#!/usr/bin/env bash
# A 1 GiB NTFS volume for the NTFS scan benchmark:
#   tools/bench/make-ntfs-scan-volume.sh IMAGE [FILES]
# FILES (default 20000) small documents of 100 bytes to 6 KiB in 100
# folders, and 400 photos (ImageMagick plasma pictures, 1024x768) in 8
# folders; a tenth of the documents and of the photos is then deleted. Filled
# through an ntfs-3g mount.
set -euo pipefail
image=${1:?usage: make-ntfs-scan-volume.sh IMAGE [FILES]}
files=${2:-20000}
export TZ=UTC
work=$(mktemp -d)
mnt="$work/mnt"
mkdir -p "$mnt" "$work/tree" "$work/pics"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt" || true
  rm -rf "$work"
}
trap cleanup EXIT
for i in $(seq 1 20); do
  convert -seed "$i" -size 1024x768 plasma:fractal -quality 92 "$work/pics/p$i.jpg"
done
python3 - "$work/tree" "$work/pics" "$files" <<'PY'
import os, random, sys
top, pics, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
r = random.Random(7)
for i in range(files):
    d = os.path.join(top, "F%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "DOC%05d.TXT" % i), "wb") as f:
        f.write(r.randbytes(r.randint(100, 6144)))
sources = [open(os.path.join(pics, "p%d.jpg" % k), "rb").read() for k in range(1, 21)]
for i in range(400):
    d = os.path.join(top, "DCIM", "%03dPHOTO" % (100 + i % 8))
    os.makedirs(d, exist_ok=True)
    data = bytearray(sources[i % 20])
    # A different comment makes every photo a file of its own.
    data[2:2] = b"\xff\xfe\x00\x10" + (b"photo %07d" % i)[:14]
    with open(os.path.join(d, "IMG_%04d.JPG" % i), "wb") as f:
        f.write(data)
PY
rm -f "$image"
truncate -s 1G "$image"
mkntfs -Q -F -q -c 4096 -L SCANBENCH "$image" >/dev/null 2>&1
ntfs-3g "$image" "$mnt"
cp -r "$work/tree/." "$mnt/"
find "$mnt" \( -name 'DOC*0.TXT' -o -name 'IMG_*0.JPG' \) -delete
umount "$mnt"

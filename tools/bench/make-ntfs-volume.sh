#!/usr/bin/env bash
# An NTFS volume of many small files and a FAT32 image of the same files, for
# the NTFS tree benchmark:
#   tools/bench/make-ntfs-volume.sh NTFS-IMAGE FAT-IMAGE [FILES]
# FILES defaults to 20000: files of 100 bytes to 6 KiB in 100 folders (their
# names as a camera or an office would write them); a tenth of them is then
# deleted. The NTFS volume is filled through an ntfs-3g mount, the FAT32
# image by mtools from the same folder tree.
set -euo pipefail
ntfs=${1:?usage: make-ntfs-volume.sh NTFS-IMAGE FAT-IMAGE [FILES]}
fat=${2:?usage: make-ntfs-volume.sh NTFS-IMAGE FAT-IMAGE [FILES]}
files=${3:-20000}
export TZ=UTC MTOOLS_SKIP_CHECK=1
work=$(mktemp -d)
mnt="$work/mnt"
mkdir -p "$mnt" "$work/tree"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt" || true
  rm -rf "$work"
}
trap cleanup EXIT
python3 - "$work/tree" "$files" <<'PY'
import os, random, sys
top, files = sys.argv[1], int(sys.argv[2])
r = random.Random(7)
for i in range(files):
    d = os.path.join(top, "F%03d" % (i % 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "DOC%05d.TXT" % i), "wb") as f:
        f.write(r.randbytes(r.randint(100, 6144)))
PY
rm -f "$ntfs" "$fat"
truncate -s 256M "$ntfs"
mkntfs -Q -F -q -c 4096 -L BENCHNTFS "$ntfs" >/dev/null 2>&1
ntfs-3g "$ntfs" "$mnt"
cp -r "$work/tree/." "$mnt/"
find "$mnt" -name 'DOC*0.TXT' -delete
umount "$mnt"
mkfs.fat -F 32 -s 4 -n BENCHFAT -C "$fat" $((256 * 1024)) >/dev/null
mcopy -s -i "$fat" "$work/tree/"* ::/
find "$work/tree" -name 'DOC*0.TXT' -printf '%P\n' | while read -r f; do echo "::/$f"; done |
  xargs -r -n 500 mdel -i "$fat"

#!/usr/bin/env bash
# A FAT32 card image full of photos for the recovery benchmark:
#   tools/bench/make-photo-card.sh IMAGE [MIB]
# MIB defaults to 1024. Twenty distinct JPEGs made by ImageMagick are copied
# under many names into DCIM folders until the card is about 90% full; a
# tenth of them are then deleted.
set -euo pipefail
img=${1:?usage: make-photo-card.sh IMAGE [MIB]}
mib=${2:-1024}
export TZ=UTC MTOOLS_SKIP_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for i in $(seq 1 20); do
  convert -seed "$i" -size 1600x1200 plasma:fractal -quality 92 "$work/src$i.jpg"
done
rm -f "$img"
mkfs.fat -F 32 -s 8 -n BENCHCARD -C "$img" $((mib * 1024)) >/dev/null
budget=$((mib * 1024 * 1024 * 9 / 10))
used=0
n=0
folder=100
mmd -i "$img" ::/DCIM
while :; do
  batch="$work/batch"
  rm -rf "$batch"
  mkdir "$batch"
  for k in $(seq 1 200); do
    n=$((n + 1))
    src="$work/src$(( (n % 20) + 1 )).jpg"
    size=$(stat -c %s "$src")
    used=$((used + size))
    [ "$used" -ge "$budget" ] && break
    cp "$src" "$batch/IMG_$(printf %05d "$n").JPG"
  done
  mmd -i "$img" "::/DCIM/${folder}CARD"
  mcopy -i "$img" "$batch"/* "::/DCIM/${folder}CARD/" 2>/dev/null || true
  folder=$((folder + 1))
  [ "$used" -ge "$budget" ] && break
done
# Delete every tenth photo, as a user would.
for f in $(mdir -i "$img" -b ::/DCIM/100CARD | awk 'NR % 10 == 0'); do mdel -i "$img" "$f"; done
echo "$img: $n photos"

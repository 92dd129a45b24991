#!/usr/bin/env bash
# Two cards with the same tree for the directory-walk benchmark:
#   tools/bench/make-tree-cards.sh EXFAT-IMAGE FAT32-IMAGE [FOLDERS] [FILES-PER-FOLDER]
# FOLDERS (default 200) folders of FILES-PER-FOLDER (default 100) small files
# each, under DCIM: the exFAT card (mkfs.exfat, 32 KiB clusters) is filled
# through mount.exfat-fuse on a loop device (slow: several minutes), the
# FAT32 card (mkfs.fat, 32 KiB clusters) by mcopy from the same local tree.
set -euo pipefail
exfat=${1:?usage: make-tree-cards.sh EXFAT-IMAGE FAT32-IMAGE [FOLDERS] [FILES]}
fat=${2:?usage: make-tree-cards.sh EXFAT-IMAGE FAT32-IMAGE [FOLDERS] [FILES]}
folders=${3:-200}
files=${4:-100}
export TZ=UTC MTOOLS_SKIP_CHECK=1
work=$(mktemp -d)
loop=""
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && umount "$work/mnt"
  [ -n "$loop" ] && losetup -d "$loop"
  rm -rf "$work"
}
trap cleanup EXIT
# The local tree: DCIM/1NNCARD/IMG_NNNNN.JPG of 100 bytes each.
n=0
for f in $(seq 1 "$folders"); do
  d="$work/tree/DCIM/$(printf %03d "$f")CARD"
  mkdir -p "$d"
  for k in $(seq 1 "$files"); do
    n=$((n + 1))
    printf 'photo %05d %090d\n' "$n" 0 >"$d/IMG_$(printf %05d "$n").JPG"
  done
done
size_mib=$(( (folders * files * 32 / 1024) + 64 ))
rm -f "$exfat" "$fat"
truncate -s "${size_mib}M" "$exfat"
mkfs.exfat -c 32768 -L TREECARD "$exfat" >/dev/null
mkdir "$work/mnt"
loop=$(losetup -f --show "$exfat")
mount.exfat-fuse "$loop" "$work/mnt"
cp -r "$work/tree/DCIM" "$work/mnt/"
umount "$work/mnt"
losetup -d "$loop"
loop=""
# FAT32 needs at least 65,525 clusters: 2 GiB at 32 KiB (the file stays sparse).
fat_mib=$(( size_mib > 2100 ? size_mib : 2100 ))
mkfs.fat -F 32 -s 64 -n TREECARD -C "$fat" $((fat_mib * 1024)) >/dev/null
mcopy -s -i "$fat" "$work/tree/DCIM" ::/
echo "made $exfat and $fat: $folders folders of $files files"

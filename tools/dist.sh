#!/usr/bin/env bash
# Makes what a user receives: MONITOR.COM and its manual on a 1.44 MB FAT12
# floppy image (with mtools: no root, no loop mount) and in a zip.
#
#   tools/dist.sh OUTDIR MONITOR.COM MONITOR.TXT
#
# The same two files give the same image and zip, byte for byte, whenever
# and wherever this runs: every time stored (each file's date and time,
# the volume label's) is SOURCE_DATE_EPOCH, read as UTC and taken down to
# an even second (FAT keeps two-second steps); the volume serial number is
# a constant (4D4F-4E54); each zip entry is marked as made on DOS, with
# the archive attribute alone. Without SOURCE_DATE_EPOCH the time is that
# of the last commit, or a fixed date outside a git checkout. The same
# bytes also need the same mtools, which writes its version into the boot
# sector, and the same Python and zlib.
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 OUTDIR MONITOR.COM MONITOR.TXT" >&2
    exit 2
fi
out=$1 program=$2 manual=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$here/.." log -1 --format=%ct 2>/dev/null || echo 1767225600)
fi
case "$SOURCE_DATE_EPOCH" in
    ''|*[!0-9]*) echo "$0: SOURCE_DATE_EPOCH must be seconds since 1970, not '$SOURCE_DATE_EPOCH'" >&2; exit 2 ;;
esac
# FAT and zip both count from 1980.
if [ "$SOURCE_DATE_EPOCH" -lt 315532800 ]; then
    echo "$0: SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH is before 1980, which FAT cannot hold" >&2
    exit 2
fi
export SOURCE_DATE_EPOCH=$((SOURCE_DATE_EPOCH / 2 * 2))
# mtools writes local time; long names never (the two names are 8.3). A
# user's own ~/.mtoolsrc is left out: HOME is the stage for mtools.
export TZ=UTC0 MTOOLS_NO_VFAT=1

label=MONITOR
serial=4D4F4E54

mkdir -p "$out"
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$program" "$stage/MONITOR.COM"
cp "$manual" "$stage/MONITOR.TXT"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/MONITOR.COM" "$stage/MONITOR.TXT"

HOME=$stage mformat -i "$stage/MONITOR.IMG" -C -f 1440 -v "$label" -N "$serial" ::
HOME=$stage mcopy -m -i "$stage/MONITOR.IMG" "$stage/MONITOR.COM" "$stage/MONITOR.TXT" ::/
python3 "$here/mkzip.py" "$stage/monitor.zip" "$SOURCE_DATE_EPOCH" "$stage/MONITOR.COM" "$stage/MONITOR.TXT"

mv "$stage/MONITOR.IMG" "$out/MONITOR.IMG"
mv "$stage/monitor.zip" "$out/monitor.zip"

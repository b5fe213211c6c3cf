#!/usr/bin/env bash
# Installs the Debian packages that a part of the work needs, if any is
# missing. Safe to run again: it does nothing when everything is there.
#
#   tools/deps.sh build   the host program and MONITOR.COM
#   tools/deps.sh dist    the same, and the floppy image and the zip (make dist)
#   tools/deps.sh dosbox  `make dosbox`: the build and DOSBox
#   tools/deps.sh bench   `make bench`: the build, Unicorn, DOSBox under a private X server, picocom
#   tools/deps.sh test    everything `make test` runs: host tests, DOSBox tests, QEMU tests
#   tools/deps.sh         the same as test
#
# Packages are checked by name with dpkg-query, not by the commands they
# provide: a command of the same name from elsewhere on PATH may not be
# the program that the build expects.
set -euo pipefail

build=(cmake g++ make binutils)
# The floppy image is written by mtools (no root, no loop mount); the zip
# by Python's zipfile, which sets every field that would vary.
dist=("${build[@]}" mtools python3)
dosbox=("${build[@]}" python3 dosbox socat)
# picocom is the terminal program that the host monitor's CPU and wake-ups
# are measured beside.
bench=("${build[@]}" python3 python3-unicorn dosbox xvfb xdotool picocom)
test=("${dist[@]}" python3-unicorn libgtest-dev dosbox xvfb xdotool x11-apps socat)

# The QEMU tests' PC: qemu-system-i386, SeaBIOS and its VGA BIOS.
test+=(qemu-system-x86)

case "${1:-test}" in
    build) want=("${build[@]}") ;;
    dist) want=("${dist[@]}") ;;
    dosbox) want=("${dosbox[@]}") ;;
    bench) want=("${bench[@]}") ;;
    test) want=("${test[@]}") ;;
    *) echo "usage: $0 [build|dist|dosbox|bench|test]" >&2; exit 2 ;;
esac

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

need=()
for pkg in "${want[@]}"; do
    have_pkg "$pkg" || need+=("$pkg")
done
if [ ${#need[@]} -eq 0 ]; then
    exit 0
fi
echo "installing: ${need[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${need[@]}"

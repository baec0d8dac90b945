#!/usr/bin/env bash
# Install the Debian packages the build and the tests need, if they are missing.
# Idempotent and non-interactive; needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
	cmake ninja-build g++ clang clang-format pkg-config
	libgtest-dev libgmock-dev libbenchmark-dev
	libpng-dev libxcb1-dev libxcb-shm0-dev libfuse3-dev fuse3
	xvfb x11-apps x11-xserver-utils x11-utils ffmpeg libclang-rt-14-dev
	libxcb-damage0-dev libxcb-xfixes0-dev libxcb-xtest0-dev
	tigervnc-standalone-server tigervnc-tools libvncserver-dev
	sway swaybg grim libwayland-dev libwayland-bin
	systemd man-db dpkg-dev file
)

missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Install the Debian packages that are missing, in one of two sets:
#   scripts/deps.sh          what building and running needs: compiler, CMake,
#                            git (the build names its revision) and the libraries
#   scripts/deps.sh --test   that and what the tests, benchmarks, fuzzing and
#                            packaging need: GoogleTest, clang, ccache, real X, VNC
#                            and Wayland servers, PipeWire and the portal, ffmpeg, lintian
# Idempotent and non-interactive; needs root (or sudo) only when something is missing.
set -euo pipefail

usage() { sed -n '3,8s/^# \{0,1\}//p' "$0"; }
with_tests=0
case "${1:-}" in
'') ;;
--test) with_tests=1 ;;
-h | --help) usage; exit 0 ;;
*) echo "deps.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
esac

build=(
	cmake ninja-build g++ pkg-config git ca-certificates
	libpng-dev libjpeg62-turbo-dev libfuse3-dev fuse3
	libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev libxcb-xfixes0-dev libxcb-randr0-dev
	libxcb-composite0-dev
	libvncserver-dev libgcrypt20-dev libwayland-dev libwayland-bin
	libpipewire-0.3-dev libspa-0.2-dev libsystemd-dev
	libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
)
tests=(
	clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev ccache
	libxcb-xtest0-dev libxcb-render0-dev
	xvfb x11-apps x11-xserver-utils x11-utils ffmpeg xdotool imagemagick
	tigervnc-standalone-server tigervnc-tools sway swaybg grim
	pipewire pipewire-bin wireplumber xdg-desktop-portal xdg-desktop-portal-wlr dbus dbus-daemon
	gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base
	systemd man-db dpkg-dev file lintian
)
packages=("${build[@]}")
[ "$with_tests" -eq 1 ] && packages+=("${tests[@]}")

missing=()
for p in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

install=(apt-get install -y --no-install-recommends "${missing[@]}")
echo "deps.sh: missing packages: ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
	if ! command -v sudo >/dev/null; then
		echo "deps.sh: neither root nor sudo; run as root:" >&2
		echo "  apt-get update && ${install[*]}" >&2
		exit 1
	fi
	sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
echo "deps.sh: ${sudo[*]:+${sudo[*]} }apt-get update && ${install[*]}" >&2
"${sudo[@]}" apt-get update
"${sudo[@]}" "${install[@]}"

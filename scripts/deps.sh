#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Install the Debian packages the build and the tests need, if they are missing.
# Idempotent and non-interactive; needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
	cmake ninja-build g++ clang clang-format pkg-config
	libgtest-dev libgmock-dev libbenchmark-dev
	libpng-dev libjpeg62-turbo-dev libxcb1-dev libxcb-shm0-dev libfuse3-dev fuse3
	xvfb x11-apps x11-xserver-utils x11-utils ffmpeg libclang-rt-14-dev
	libxcb-damage0-dev libxcb-xfixes0-dev libxcb-xtest0-dev libxcb-randr0-dev libswscale-dev
	tigervnc-standalone-server tigervnc-tools libvncserver-dev libgcrypt20-dev
	sway swaybg grim libwayland-dev libwayland-bin
	libpipewire-0.3-dev libspa-0.2-dev pipewire pipewire-bin wireplumber
	xdg-desktop-portal xdg-desktop-portal-wlr dbus dbus-daemon
	gstreamer1.0-pipewire gstreamer1.0-tools gstreamer1.0-plugins-base
	systemd libsystemd-dev man-db dpkg-dev file lintian
)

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

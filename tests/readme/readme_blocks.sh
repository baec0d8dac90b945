#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the shell blocks of README.md as a reader pastes them, one at a time:
#
#   readme_blocks.sh --list README                 the blocks: "N LINE TITLE" each
#   readme_blocks.sh --run N README SOURCE BUILD   block N; exit 0 passed, 77 skipped
#
# A block is a ```sh fence. The comment line right above it may say what the
# block needs and promises, in directives separated by ';':
#
#   <!-- test: x11 :0 2560x1024; vnc :2 password=secret; expect shot.png -->
#
#   x11 :N [WxH]            an Xvfb at display :N (the first one is $DISPLAY)
#   monitors :N A B ...     RandR monitors of display :N, each NAME=WxH+X+Y
#   window :N TITLE         a window titled TITLE on display :N (xlogo)
#   vnc :N [password=P]     an Xvnc at display :N, TCP port 5900+N
#   wayland                 a headless sway at $WAYLAND_DISPLAY in $XDG_RUNTIME_DIR
#   expect FILE...          files the block must leave, not empty
#   output TEXT             text that the block's output must hold
#   skip REASON             the block needs what a test run cannot have
#   unsanitized             skipped in a sanitizer build, whose installed SDK
#                           would carry the sanitizers into what builds on it
#
# Each block runs in a directory of its own, where build/ is the build tree
# and the project's folders are the source's, with a HOME and XDG_RUNTIME_DIR
# of its own, and in namespaces of its own (network, mounts with a /tmp of its
# own, processes), so that the fixed display numbers, ports and mount points a
# README names collide with nothing on the machine, and whatever it started
# ends with it.
# That takes root, or user namespaces where the kernel allows them; without
# either, a block that needs them is skipped and says why.
set -euo pipefail

SKIP=77

# the blocks of README, as records N, LINE, DIRECTIVES, TITLE apart by US (\037) (the text: block_text)
blocks() {
	awk '
		/^#+ / && !inside { title = $0; sub(/^#+ /, "", title) }
		/^<!-- test: .* -->$/ { d = $0; sub(/^<!-- test: */, "", d); sub(/ *-->$/, "", d); pending = d; next }
		/^```sh$/ && !inside { inside = 1; n++; printf "%d\037%d\037%s\037%s\n", n, NR, pending, title; pending = ""; next }
		/^```/ && inside { inside = 0; next }
		/^```/ { pending = ""; next }
		!inside && NF { pending = "" }
	' "$1"
}

block_text() {
	awk -v want="$2" '
		/^```sh$/ && !inside { inside = 1; n++; next }
		/^```/ && inside { inside = 0; next }
		inside && n == want { print }
	' "$1"
}

die() { echo "readme_blocks: $*" >&2; exit 1; }

case "${1:-}" in
--list)
	blocks "${2:?README}" | awk -F'\037' '{ print $1 " " $2 " " $4 }'
	exit 0
	;;
--run) ;;
*) sed -n '3,6s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
esac
n=${2:?block number}; readme=$(realpath "${3:?README}"); source_dir=$(realpath "${4:?SOURCE}")
build_dir=$(realpath "${5:?BUILD}")

record=$(blocks "$readme" | awk -F'\037' -v n="$n" '$1 == n')
[ -n "$record" ] || die "README has no shell block $n"
IFS=$'\037' read -r _ line directives title <<<"$record"
if [ -z "${README_BLOCKS_INSIDE:-}" ]; then
	echo "block $n, line $line, under \"$title\""
	[ -n "$directives" ] && echo "needs: $directives"
fi

# the block's own directives, split once
needs=()
IFS=';' read -r -a parts <<<"$directives"
for p in "${parts[@]}"; do
	p=$(echo "$p" | sed 's/^ *//; s/ *$//')
	[ -n "$p" ] && needs+=("$p")
done
for p in "${needs[@]}"; do
	case "$p" in
	skip\ *) echo "skipped: ${p#skip }"; exit $SKIP ;;
	unsanitized)
		if grep -q '^TARNIC_SANITIZE:BOOL=ON$' "$build_dir/CMakeCache.txt" 2>/dev/null; then
			echo "skipped: a sanitizer build's SDK would carry the sanitizers into what builds on it"
			exit $SKIP
		fi
		;;
	esac
done

# into namespaces of our own, once
if [ -z "${README_BLOCKS_INSIDE:-}" ]; then
	as=(unshare --net --mount --pid --fork --kill-child --mount-proc)
	[ "$(id -u)" -eq 0 ] || as=(unshare --user --map-root-user --net --mount --pid --fork --kill-child --mount-proc)
	if ! "${as[@]}" true 2>/dev/null; then
		echo "skipped: needs root, or user namespaces, for a network and mounts of its own"
		exit $SKIP
	fi
	README_BLOCKS_INSIDE=1 exec "${as[@]}" bash "$0" "$@"
fi

ip link set lo up
# a /tmp of our own, so that the display numbers (/tmp/.X11-unix), mount points
# and files a block names are ours alone; the build and the source are seen at
# /mnt, in case they lie under /tmp
mount -t tmpfs tmpfs /mnt
mkdir /mnt/build /mnt/source
mount --bind "$build_dir" /mnt/build
mount --bind "$source_dir" /mnt/source
cp "$readme" /mnt/README.md
build_dir=/mnt/build source_dir=/mnt/source readme=/mnt/README.md
mount -t tmpfs -o mode=1777 tmpfs /tmp
unset TMPDIR
scratch=$(mktemp -d /tmp/readme-block-$n.XXXXXX)
# at the end, every process the block left (we are the first of our process
# namespace: its others are ours) and the mounts with them
cleanup() {
	local status=$?
	set +e
	cd /
	[ $$ -eq 1 ] && kill -KILL -1 2>/dev/null
	wait 2>/dev/null
	rm -rf "$scratch"
	exit $status
}
trap cleanup EXIT
chmod 711 "$scratch" # sway, run as nobody, reaches its own directory inside
work=$scratch/work
mkdir -p "$work" "$scratch/home" "$scratch/run"
chmod 700 "$scratch/run"
ln -s "$build_dir" "$work/build"
for entry in "$source_dir"/*; do
	name=$(basename "$entry")
	[ -e "$work/$name" ] || ln -s "$entry" "$work/$name"
done
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run
unset DISPLAY WAYLAND_DISPLAY TARNIC_CAPTURE_SOCKET TARNIC_VNC_PASSWORD XDG_STATE_HOME XDG_CONFIG_HOME
log=$scratch/fixtures.log

# a display is up once a client can talk to it
wait_for_display() {
	for _ in $(seq 200); do
		xdpyinfo -display "$1" >/dev/null 2>&1 && return 0
		sleep 0.05
	done
	die "the X server $1 did not come up: $(tail -n 5 "$log")"
}

expect_files=()
expect_output=()
for p in "${needs[@]}"; do
	read -r -a w <<<"$p"
	case "${w[0]}" in
	x11)
		Xvfb "${w[1]}" -screen 0 "${w[2]:-1280x1024}x24" -noreset -nolisten tcp >>"$log" 2>&1 &
		wait_for_display "${w[1]}"
		export DISPLAY=${DISPLAY:-${w[1]}}
		;;
	monitors)
		for m in "${w[@]:2}"; do
			name=${m%%=*} geometry=${m#*=}
			size=${geometry%%+*} at=${geometry#"$size"}
			xrandr -d "${w[1]}" --setmonitor "$name" "${size%x*}/300x${size#*x}/200$at" none >>"$log" 2>&1 ||
				die "cannot make the monitor $m on ${w[1]}"
		done
		;;
	window)
		title=${p#window "${w[1]}" }
		xlogo -display "${w[1]}" -title "$title" -geometry 400x300+40+30 >>"$log" 2>&1 &
		for _ in $(seq 200); do
			xwininfo -display "${w[1]}" -name "$title" >/dev/null 2>&1 && break
			sleep 0.05
		done
		xwininfo -display "${w[1]}" -name "$title" >/dev/null 2>&1 || die "no window '$title' on ${w[1]}"
		;;
	vnc)
		args=(-geometry 1024x768 -depth 24 -SecurityTypes None)
		if [[ "${w[2]:-}" == password=* ]]; then
			echo "${w[2]#password=}" | vncpasswd -f >"$scratch/vnc-${w[1]#:}.pass"
			args=(-geometry 1024x768 -depth 24 -SecurityTypes VncAuth -PasswordFile "$scratch/vnc-${w[1]#:}.pass")
		fi
		Xvnc "${w[1]}" "${args[@]}" >>"$log" 2>&1 &
		wait_for_display "${w[1]}"
		;;
	wayland)
		sway_dir=$scratch/sway
		mkdir -m 700 "$sway_dir"
		printf 'xwayland disable\noutput HEADLESS-1 resolution 1280x720\n' >"$sway_dir/config"
		sway_user=()
		if [ "$(id -u)" -eq 0 ] && [ -z "${SUDO_UID:-}" ]; then
			# sway refuses to run as root; it runs as nobody in a directory of its own
			chown -R nobody:nogroup "$sway_dir"
			sway_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
		fi
		env XDG_RUNTIME_DIR="$sway_dir" HOME="$sway_dir" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
			WLR_RENDERER=pixman "${sway_user[@]}" sway -c "$sway_dir/config" >>"$log" 2>&1 &
		for _ in $(seq 200); do
			socket=$(cd "$sway_dir" && ls -d wayland-[0-9]* 2>/dev/null | grep -v '\.' | head -n 1 || true)
			[ -n "$socket" ] && break
			sleep 0.05
		done
		[ -n "$socket" ] || die "sway did not come up: $(tail -n 5 "$log")"
		# the desktop's socket in the reader's runtime directory, as where the
		# reader is the desktop's user
		ln -s "$sway_dir/$socket" "$XDG_RUNTIME_DIR/$socket"
		export WAYLAND_DISPLAY=$socket
		;;
	expect) expect_files+=("${w[@]:1}") ;;
	unsanitized) ;;
	output) expect_output+=("${p#output }") ;;
	*) die "unknown directive '$p' above block $n" ;;
	esac
done

cd "$work"
block_text "$readme" "$n" >"$scratch/block.sh"
echo "--- the block"
cat "$scratch/block.sh"
echo "--- what it printed"
set +e
# (into a file: servers that a block starts in the background hold its output open)
timeout 300 bash -e -o pipefail "$scratch/block.sh" </dev/null >"$scratch/output" 2>&1
status=$?
cat "$scratch/output"
set -e
echo "---"
[ "$status" -eq 0 ] || die "block $n (line $line) failed with status $status"
for f in "${expect_files[@]}"; do
	[ -s "$f" ] || die "block $n (line $line) left no $f"
done
for t in "${expect_output[@]}"; do
	grep -qF -- "$t" "$scratch/output" || die "block $n (line $line) did not print '$t'"
done
echo "block $n passed"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# readme_blocks.sh on a README of its own: a sound block passes, and a block
# with a mistyped command, one that leaves no promised file and one that does
# not print what it promises each fail.
set -uo pipefail
runner=$1 source_dir=$2 build_dir=$3
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
cat >"$dir/README.md" <<'MD'
## Sound
<!-- test: expect shot.png; output capture -->
```sh
build/bin/tarnic-vfs ls /dev
build/bin/tarnic-vfs snapshot shot.png
```
## Mistyped
```sh
build/bin/tarnic-vfs snapshoot shot.png
```
## No file
<!-- test: expect other.png -->
```sh
build/bin/tarnic-vfs snapshot shot.png
```
## Silent
<!-- test: output no such text -->
```sh
build/bin/tarnic-vfs ls /dev
```
MD
bash "$runner" --run 1 "$dir/README.md" "$source_dir" "$build_dir" >"$dir/log" 2>&1
status=$?
[ $status -eq 77 ] && { cat "$dir/log"; exit 77; }
[ $status -eq 0 ] || { cat "$dir/log"; echo "the sound block failed"; exit 1; }
for n in 2 3 4; do
	if bash "$runner" --run $n "$dir/README.md" "$source_dir" "$build_dir" >"$dir/log" 2>&1; then
		cat "$dir/log"; echo "block $n passed, though it is broken"; exit 1
	fi
done
echo "the sound block passed and the three broken ones failed"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# List the tests of a build's last ctest run that were skipped, each with the
# reason it gave:  scripts/skipped.sh BUILD_DIR
# (GoogleTest's "Skipped" and the README blocks' "skipped: REASON")
# (ctest's console shows only "***Skipped"; the reasons are in its log.)
set -euo pipefail
log=${1:?usage: skipped.sh BUILD_DIR}/Testing/Temporary/LastTest.log
[ -f "$log" ] || { echo "skipped.sh: no test log at $log" >&2; exit 1; }
awk '
	/^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); name = $0; reason = ""; next }
	/: Skipped$/ { getline; reason = $0; next }
	/^skipped: / && name != "" { print "  " name ": " substr($0, 10); name = ""; n++; next }
	/^\[  SKIPPED \] / && name != "" { print "  " name ": " (reason == "" ? "(no reason given)" : reason); name = ""; n++ }
	END { if (n == 0) print "  (none)" }
' "$log"

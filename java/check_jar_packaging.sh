#!/bin/sh
# What a Java project receives besides the classes: the jar carries the licence, a manifest that names
# it and a pom that declares it.
# Arguments: the jar tool, the jar, the source directory.
set -u
jar_tool=$1 jar=$(readlink -f "$2") source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
(cd "$work" && "$jar_tool" xf "$jar") || { echo "FAIL: cannot unpack $jar"; exit 1; }
cmp -s "$source/LICENSE" "$work/META-INF/LICENSE" || fail "META-INF/LICENSE is missing or not the licence"
grep -q '^Bundle-License: Apache-2.0' "$work/META-INF/MANIFEST.MF" || fail "the manifest names no licence"
grep -qs '<name>Apache License, Version 2.0</name>' "$work"/META-INF/maven/*/*/pom.xml ||
    fail "the pom declares no licence"
[ $status -eq 0 ] && echo "ok: $(basename "$jar") carries the licence, in its manifest and its pom"
exit $status

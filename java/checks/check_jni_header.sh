#!/bin/sh
# Regenerates the JNI header of the host class with javac -h and fails on any difference from the
# committed one.  Usage: check_jni_header.sh <javac> <AsyncLibrary.java> <committed header>
set -eu
javac=$1
source=$2
committed=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The classes it uses are found through the source tree it belongs to, a module whose classes call
# sun.nio.ch where the JVM exports it.
sources=${source%/com/velmora/tandel/quenna/io/async/AsyncLibrary.java}
"$javac" -h "$scratch/h" -d "$scratch/classes" -sourcepath "$sources" -implicit:none \
    --add-exports java.base/sun.nio.ch=com.velmora.tandel.quenna.io.async -XDignore.symbol.file "$source"
generated="$scratch/h/$(basename "$committed")"
if [ ! -f "$generated" ]; then
    echo "javac -h produced no $(basename "$committed")" >&2
    ls "$scratch/h" >&2
    exit 1
fi
if ! diff -u "$committed" "$generated"; then
    echo "include/ is out of date: regenerate it with javac -h" >&2
    exit 1
fi
echo "JNI header matches javac -h"

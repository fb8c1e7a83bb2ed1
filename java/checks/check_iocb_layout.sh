#!/bin/sh
# Compares the IOCB layout of the library (a C++ program) with the host's constants (a Java main).
# Usage: check_iocb_layout.sh <java> <class path> <iocb_layout program, after its emulator if any>
set -eu
java=$1
classpath=$2
shift 2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$@" > "$scratch/native"
"$java" -cp "$classpath" com.velmora.tandel.quenna.io.async.IocbLayoutPrinter > "$scratch/host"
if [ ! -s "$scratch/native" ]; then
    echo "no layout printed" >&2
    exit 1
fi
if ! diff -u "$scratch/native" "$scratch/host"; then
    echo "IOCB offsets of the host differ from the library's" >&2
    exit 1
fi
cat "$scratch/native"

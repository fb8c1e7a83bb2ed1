#!/bin/sh
# Compares the IOCB layout of the library (a C++ program) with the host's constants (a Java main).
# Usage: check_iocb_layout.sh <iocb_layout program> <java> <class path>
set -eu
native=$1
java=$2
classpath=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$native" > "$scratch/native"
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

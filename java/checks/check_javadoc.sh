#!/bin/sh
# The API documentation is complete and well formed: javadoc with every doclint check reports no
# warning and no error on the host classes and the provider.
# Arguments: javadoc, then the options that name the sources.
set -u
javadoc=$1
shift
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
report=$("$javadoc" -quiet -Xdoclint:all -d "$out" "$@" 2>&1)
status=$?
if [ $status -ne 0 ] || printf '%s\n' "$report" | grep -qE 'warning|error'; then
    printf '%s\n' "$report"
    echo "FAIL: javadoc -Xdoclint:all is not clean (exit $status)"
    exit 1
fi
echo "ok: javadoc -Xdoclint:all reports nothing"

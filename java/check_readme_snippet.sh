#!/bin/bash
# The README's minimal program is the one the consumer project builds and the snippet test runs: the
# first java block of the README equals examples/consumer/.../ReadOnce.java line for line.
# Arguments: the README, the program's source.
set -u
readme=$(awk '/^```java$/ {inside = 1; next} inside && /^```$/ {exit} inside' "$1")
program=$(cat "$2")
if [ "$readme" != "$program" ]; then
    echo "FAIL: the README's Java program and $2 differ:"
    diff <(printf '%s\n' "$readme") <(printf '%s\n' "$program")
    exit 1
fi
echo "ok: the README's program is the tested one"

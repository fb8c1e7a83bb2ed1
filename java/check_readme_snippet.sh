#!/bin/bash
# The README's Java snippet is the code the snippet test runs: the lines between the test's markers,
# without their indentation, equal the first java block of the README.
# Arguments: the README, the test's source.
set -u
readme=$(awk '/^```java$/ {inside = 1; next} inside && /^```$/ {exit} inside' "$1")
test=$(awk '/README snippet end/ {exit} inside {sub(/^        /, ""); print} /README snippet begin/ {inside = 1}' "$2")
if [ "$readme" != "$test" ]; then
    echo "FAIL: the README's Java snippet and the one ReadmeSnippetTest runs differ:"
    diff <(printf '%s\n' "$readme") <(printf '%s\n' "$test") 2>/dev/null || printf '%s\n---\n%s\n' "$readme" "$test"
    exit 1
fi
echo "ok: the README's snippet is the tested one"

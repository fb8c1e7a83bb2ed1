#!/bin/bash
# The README's code is code that is built and run:
# - its first java block is examples/consumer/.../ReadOnce.java line for line (the consumer project
#   builds it, the snippet test runs it);
# - its xml block is the marked parts of examples/service/pom.xml, and its groovy block the marked part
#   of examples/service/build.gradle (the service check builds and runs both), line for line but for
#   indentation and blank lines. A marked part runs from a "recipe" comment to the next "end" comment.
# Arguments: the README, the program's source, the service's pom.xml, the service's build.gradle.
set -u
readme=$1 program=$2 pom=$3 gradle=$4
status=0

block() {  # block LANGUAGE: the README's first fenced block in LANGUAGE
    awk -v fence="\`\`\`$1" '$0 == fence {inside = 1; next} inside && /^```$/ {exit} inside' "$readme"
}
marked() {  # marked FILE OPEN CLOSE: the lines between each OPEN and the next CLOSE line
    awk -v open="$2" -v stop="$3" 'index($0, stop) {inside = 0} inside; index($0, open) {inside = 1}' "$1"
}
trimmed() {  # without indentation and blank lines
    sed -e 's/^[[:space:]]*//' -e '/^$/d'
}
same() {  # same WHAT README_TEXT SOURCE_TEXT SOURCE_NAME
    if [ -z "$2" ]; then
        echo "FAIL: the README has no $1"
        status=1
    elif [ "$2" != "$3" ]; then
        echo "FAIL: the README's $1 and $4 differ:"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3")
        status=1
    else
        echo "ok: the README's $1 is $4"
    fi
}

same "Java program" "$(block java)" "$(cat "$program")" "$program"
same "Maven recipe" "$(block xml | trimmed)" "$(marked "$pom" '<!-- recipe' '<!-- end -->' | trimmed)" "$pom"
same "Gradle recipe" "$(block groovy | trimmed)" "$(marked "$gradle" '// recipe' '// end' | trimmed)" "$gradle"
exit $status

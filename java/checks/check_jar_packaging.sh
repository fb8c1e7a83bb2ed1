#!/bin/sh
# What a Java project receives besides the classes: the jar carries the licence, a manifest that names
# it and a pom that declares it; the javadoc jar documents every public class of the host and the
# provider; the sources jar holds every source file. Both carry the licence too. The classes keep their
# parameter names.
# Arguments: the jar tool, the jar, the javadoc jar, the sources jar, the source directory.
set -u
jar_tool=$1 source=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
unpack() {  # unpack JAR DIRECTORY
    mkdir -p "$2" && (cd "$2" && "$jar_tool" xf "$(readlink -f "$1")") || fail "cannot unpack $1"
}
unpack "$2" "$work/main"
unpack "$3" "$work/javadoc"
unpack "$4" "$work/sources"
for part in main javadoc sources; do
    cmp -s "$source/LICENSE" "$work/$part/META-INF/LICENSE" || fail "the $part jar lacks META-INF/LICENSE"
done
grep -q '^Bundle-License: Apache-2.0' "$work/main/META-INF/MANIFEST.MF" || fail "the manifest names no licence"
grep -qs '<name>Apache License, Version 2.0</name>' "$work"/main/META-INF/maven/*/*/pom.xml ||
    fail "the pom declares no licence"
# Parameter names: a native method has no local variables, so only -parameters records them.
"$(dirname "$jar_tool")/javap" -v -cp "$work/main" com.velmora.tandel.quenna.io.async.AsyncLibrary |
    grep -q 'useJITBuffer' || fail "the classes carry no parameter names (compiled without -parameters)"
(cd "$source/java/src" && find . -name '*.java') > "$work/expected"
while read -r file; do
    cmp -s "$source/java/src/$file" "$work/sources/$file" || fail "the sources jar lacks $file"
    if grep -q '^public ' "$source/java/src/$file"; then
        # a module's pages are under a directory named after it
        page=${file#./}
        ls "$work"/javadoc/*/"${page%.java}.html" > /dev/null 2>&1 || fail "the javadoc jar has no page for $file"
    fi
done < "$work/expected"
[ $status -eq 0 ] && echo "ok: the licence in all three jars, the manifest and the pom; parameter names;" \
    "$(wc -l < "$work/expected") sources, each public class documented"
exit $status

#!/bin/sh
# A program compiled against the jar alone runs with only the jar on its class path: no library path,
# no LD_LIBRARY_PATH, in an empty working directory. Then two such JVMs at once, a relative temporary
# folder (as an application server may have), which must leave nothing behind in it, and a temporary
# folder in which nothing can be created, which must fail with an error that says where it looked, and
# an os.arch the jar has no build for, which must fail with an error that names it.
# On every JDK named after the jar; on JDK 22 and later also with the native-access and Unsafe
# restrictions the JDK announces as its future, where nothing may be printed but the program's line.
# Arguments: the jar, the program's source, javac, then the JDK homes to run on.
set -u
. "$(dirname "$0")/jdk.sh"
jar=$(readlink -f "$1") source=$(readlink -f "$2") javac=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/classes"
"$javac" --release 17 -cp "$jar" -d "$work/classes" "$source" || exit 1
cd "$work" || exit 1
unset LD_LIBRARY_PATH
status=0
expect() {  # expect NAME OUTPUT-FILE EXIT-STATUS: the program's line only, and exit 0
    if [ "$3" -ne 0 ] || [ "$(cat "$2")" != "read 5 bytes through a port" ]; then
        echo "FAIL: $1 (exit $3):"
        cat "$2"
        status=1
    else
        echo "ok: $1"
    fi
}
for home in "$@"; do
    version=$(jdk_feature "$home")
    run="$home/bin/java -cp $jar:classes $(jdk_options "$version")"
    $run StandaloneRead >out 2>&1
    expect "JDK $version, the jar alone" out $?
    $run StandaloneRead >one 2>&1 &
    first=$!
    $run StandaloneRead >two 2>&1
    second=$?
    wait $first
    expect "JDK $version, first of two JVMs at once" one $?
    expect "JDK $version, second of two JVMs at once" two $second
    mkdir -p relative/tmp
    $run -Djava.io.tmpdir=relative/tmp StandaloneRead >out 2>&1
    expect "JDK $version, relative java.io.tmpdir" out $?
    if [ -n "$(ls -A relative/tmp)" ]; then
        echo "FAIL: JDK $version, relative java.io.tmpdir: left behind: $(ls -A relative/tmp)"
        status=1
    fi
    $run -Djava.io.tmpdir=/proc StandaloneRead >out 2>&1
    if [ $? -eq 0 ] || ! grep -q "looked in: .*this jar .*/proc" out; then
        echo "FAIL: JDK $version, nowhere to extract: no clear error:"
        cat out
        status=1
    else
        echo "ok: JDK $version, nowhere to extract: $(grep -o 'cannot load.*' out | head -c 200)"
    fi
    $run -Dos.arch=riscv64 StandaloneRead >out 2>&1
    if [ $? -eq 0 ] || ! grep -q "os.arch riscv64; .*this jar: no build for this platform" out; then
        echo "FAIL: JDK $version, os.arch riscv64: no clear error:"
        cat out
        status=1
    else
        echo "ok: JDK $version, os.arch riscv64: $(grep -o 'this jar: no build[^;]*' out)"
    fi
    if [ "$version" -ge 22 ] 2>/dev/null; then
        $run --enable-native-access=ALL-UNNAMED --sun-misc-unsafe-memory-access=deny StandaloneRead >out 2>&1
        expect "JDK $version, --sun-misc-unsafe-memory-access=deny, no warning" out $?
    fi
done
exit $status

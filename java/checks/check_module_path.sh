#!/bin/bash
# The jar as a module: a modular NIO.2 program (java/checks/modular/) that names no provider runs on the
# library's, found as a service, with both jars on --module-path, and from a jlink image of the two
# modules; the same program on the class path with the jar and the provider property runs as before.
# From JDK 22 the module path and the image take the README's options, naming the module, and without
# the export the program fails with the message that names the module; nothing else is printed on
# standard error. Arguments: the jar, the program's source directory, then the JDK homes.
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/jdk.sh"
jar=$(readlink -f "$1") program=$(readlink -f "$2")
shift 2
module=com.velmora.tandel.quenna.io.async
provider=$module.nio.AsyncioChannelProvider
as_module="echoed on $provider of module $module"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
# run NAME EXPECTED JAVA ARGS...: the program must print EXPECTED and nothing on standard error.
run() {
    local name=$1 expected=$2 java=$3
    shift 3
    local printed
    printed=$("$java" "$@" 2> "$work/stderr")
    local ended=$?
    if [ $ended -ne 0 ] || [ "$printed" != "$expected" ] || [ -s "$work/stderr" ]; then
        fail "$name: exit $ended, printed '$printed', standard error: $(cat "$work/stderr")"
    else
        echo "ok: $name"
    fi
    return 0
}
"$1/bin/javac" --release 17 -d "$work/app" "$program/module-info.java" "$program/example/modular/Echo.java" ||
    { echo "FAIL: the program does not compile"; exit 1; }
for home in "$@"; do
    feature=$(jdk_feature "$home")
    options=()
    if [ "$feature" -ge 22 ]; then
        options=(--enable-native-access=$module --add-exports=java.base/sun.nio.ch=$module)
    fi
    run "JDK $feature, both on the module path" "$as_module" "$home/bin/java" "${options[@]}" --module-path "$jar:$work/app" \
        -m example.modular/example.modular.Echo
    if [ "$feature" -ge 22 ]; then
        needs="needs --add-exports java.base/sun.nio.ch=$module on JDK 22 and later"
        if "$home/bin/java" --enable-native-access=$module --module-path "$jar:$work/app" \
                -m example.modular/example.modular.Echo > /dev/null 2> "$work/stderr" ||
                ! grep -q -- "$needs" "$work/stderr"; then
            fail "JDK $feature, the module path without the export: not the failure that names the module" \
                "($(cat "$work/stderr"))"
        else
            echo "ok: JDK $feature, the module path without the export fails, naming the module"
        fi
    fi
    class_path=()
    if [ "$feature" -ge 22 ]; then
        class_path=(--enable-native-access=ALL-UNNAMED --add-exports=java.base/sun.nio.ch=ALL-UNNAMED)
    fi
    run "JDK $feature, both on the class path" "echoed on $provider of module null" "$home/bin/java" "${class_path[@]}" \
        -Djava.nio.channels.spi.AsynchronousChannelProvider=$provider -cp "$jar:$work/app" example.modular.Echo
    modules="$jar:$work/app"
    [ -d "$home/jmods" ] && modules="$modules:$home/jmods"
    image=$work/image-$feature
    baked=()
    if [ ${#options[@]} -gt 0 ]; then
        baked=(--add-options="${options[*]}")
    fi
    if "$home/bin/jlink" --module-path "$modules" --add-modules example.modular,$module "${baked[@]}" \
            --output "$image" > "$work/jlink" 2>&1; then
        run "JDK $feature, a jlink image" "$as_module" "$image/bin/java" -m example.modular/example.modular.Echo
    else
        fail "JDK $feature: jlink failed: $(cat "$work/jlink")"
    fi
done
exit $status

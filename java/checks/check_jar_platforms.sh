#!/bin/sh
# The jar carries both libraries for each platform named, each built for that platform's machine,
# and no other platform; and the loader, told by os.arch that it runs on one of them, takes that
# platform's library from the jar (which the JVM, on another machine, refuses to load).
# Arguments: the JDK home, readelf, the jar, then the platforms (linux-x86_64, linux-aarch64).
set -u
home=$1 readelf=$2 jar=$(readlink -f "$3")
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() {
    echo "FAIL: $*"
    status=1
}
(cd "$work" && "$home/bin/jar" xf "$jar" META-INF/native) || fail "cannot unpack $jar"
machine_of() {  # the ELF machine readelf names for a platform
    case $1 in
        linux-x86_64) echo "Advanced Micro Devices X86-64" ;;
        linux-aarch64) echo "AArch64" ;;
    esac
}
host_arch=$("$home/bin/java" -XshowSettings:properties -version 2>&1 | sed -n 's/^ *os\.arch = //p')
cat > "$work/Load.java" <<'JAVA'
public class Load {
    public static void main(String[] args) {
        com.velmora.tandel.quenna.io.async.AsyncLibrary.load();
    }
}
JAVA
for platform in "$@"; do
    machine=$(machine_of "$platform")
    for library in libasyncio.so libasyncio_trace.so; do
        file=$work/META-INF/native/$platform/$library
        if [ ! -f "$file" ]; then
            fail "$platform: no $library"
        elif ! "$readelf" -h "$file" | grep -q "Machine: *$machine\$"; then
            fail "$platform: $library is not built for $machine: $("$readelf" -h "$file" | grep Machine:)"
        fi
    done
    arch=${platform#linux-}
    case $host_arch in amd64|x86_64) [ "$arch" = x86_64 ] && continue ;; "$arch") continue ;; esac
    (cd "$work" && "$home/bin/java" -Dos.arch="$arch" -cp "$jar" Load.java) > "$work/out" 2>&1
    if [ $? -eq 0 ] || ! grep -q "this jar (/META-INF/native/$platform/libasyncio.so), extracted to " "$work/out" ||
        ! grep -q -i "can't load $arch" "$work/out"; then
        fail "os.arch $arch: the loader did not take the jar's $platform library:"
        cat "$work/out"
    fi
done
found=$(ls "$work/META-INF/native" | sort | paste -sd ' ' -)
want=$(printf '%s\n' "$@" | sort | paste -sd ' ' -)
[ "$found" = "$want" ] || fail "the jar carries $found, expected $want"
[ $status -eq 0 ] && echo "ok: the jar carries $found each built for its machine"
exit $status

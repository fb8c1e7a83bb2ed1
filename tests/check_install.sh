#!/bin/sh
# cmake --install puts the jar, both libraries (stripped, with their debug information beside them and
# linked by name), the JNI header, the licence and the changelog under a prefix; the stripped libraries
# still export what the JVM and the internal functions need.
# Arguments: cmake, the build directory, the source directory.
set -u
cmake=$1 build=$2 source=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
status=0
for file in lib/libasyncio.so lib/libasyncio.so.debug lib/libasyncio_trace.so lib/libasyncio_trace.so.debug \
            include/com_velmora_tandel_quenna_io_async_AsyncLibrary.h share/java/asyncio-[0-9]*[0-9].jar share/java/asyncio-*-javadoc.jar share/java/asyncio-*-sources.jar \
            share/doc/asyncio/LICENSE share/doc/asyncio/CHANGELOG.md; do
    if [ ! -f "$prefix"/$file ]; then
        echo "FAIL: $file was not installed"
        status=1
    fi
done
for library in libasyncio libasyncio_trace; do
    installed=$prefix/lib/$library.so
    if readelf -S "$installed" | grep -q '\.debug_info'; then
        echo "FAIL: $library.so keeps its debug information"
        status=1
    fi
    if ! readelf -S "$prefix/lib/$library.so.debug" | grep -q '\.debug_info'; then
        echo "FAIL: $library.so.debug has no debug information"
        status=1
    fi
    if ! readelf --string-dump=.gnu_debuglink "$installed" | grep -q "$library.so.debug"; then
        echo "FAIL: $library.so does not name its debug file"
        status=1
    fi
    if [ "$(nm -D --defined-only "$installed" | grep -c ' T Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1')" -ne 12 ]; then
        echo "FAIL: $library.so lost JNI symbols"
        status=1
    fi
done
cmp -s "$source/include/com_velmora_tandel_quenna_io_async_AsyncLibrary.h" \
    "$prefix/include/com_velmora_tandel_quenna_io_async_AsyncLibrary.h" || { echo "FAIL: header differs"; status=1; }
[ $status -eq 0 ] && echo "ok: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
exit $status

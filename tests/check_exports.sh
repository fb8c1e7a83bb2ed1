#!/bin/sh
# Each deliverable exports exactly the JNI methods and the internal functions (and, traced, fp),
# and needs nothing but the C library and POSIX threads.
set -eu
release=$1
traced=$2
status=0

methods="init shutdown newCompletionPort closeport2 prepare2 dispose multiIO3 getioev3 cancel2 initIOCB termIOCB getErrorString"
internal="raiseException getEpollEvent returnEpollEvent getEvent putEvent removeEvent batchIO"

expected() {
    for m in $methods; do echo "Java_com_velmora_tandel_quenna_io_async_AsyncLibrary_aio_1$m"; done
    for f in $internal; do echo "$f"; done
    [ "$1" = traced ] && echo fp
    return 0
}

check() {
    library=$1
    kind=$2
    want=$(expected "$kind" | sort)
    have=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
    if [ "$want" != "$have" ]; then
        echo "FAIL: exports of $library differ (< expected, > exported):"
        diff -u "$(printf '%s\n' "$want" >/tmp/want.$$; echo /tmp/want.$$)" "$(printf '%s\n' "$have" >/tmp/have.$$; echo /tmp/have.$$)" || true
        rm -f /tmp/want.$$ /tmp/have.$$
        status=1
    fi
    needed=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
    for lib in $needed; do
        case $lib in
            libc.so.*|libpthread.so.*) ;;
            *) echo "FAIL: $library needs $lib"; status=1 ;;
        esac
    done
    echo "$library: NEEDED $needed"
}

check "$release" release
check "$traced" traced
[ $status -eq 0 ] && echo "exports and dependencies as expected"
exit $status

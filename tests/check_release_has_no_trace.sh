#!/bin/sh
# The release library carries none of the trace log's texts; the traced one carries every one.
# Arguments: path of libasyncio.so, path of libasyncio_trace.so.
set -u
if [ $# -ne 2 ]; then
    echo "usage: $0 libasyncio.so libasyncio_trace.so" >&2
    exit 2
fi
release=$1
traced=$2
status=0

for library in "$release" "$traced"; do
    if [ ! -r "$library" ]; then
        echo "FAIL: cannot read $library"
        exit 1
    fi
done

# Distinctive texts, one of each kind of operation, and the trace file's name.
texts='traceaio.txt
Line 944
Entering wait on sys_epoll
Discarding2
batchIO: fd=
Requesting async read
aio_preprare2: Added fd
>aio_1cancel2
O byte read/write on fd
getErrorString msgLen
Initialized the completion port!.
Exception before initialization
<getEpollEvent: iochan=
>returnEpollEvent
Returning data: fd=
<aio_newCompletionPort'

count() {
    # Number of occurrences of the fixed text $1 in the file $2, binary read as text.
    grep -c -a -F -e "$1" "$2"
}

checked=0
while IFS= read -r text; do
    checked=$((checked + 1))
    in_release=$(count "$text" "$release")
    in_traced=$(count "$text" "$traced")
    if [ "$in_release" -ne 0 ]; then
        echo "FAIL: release build contains \"$text\""
        status=1
    fi
    if [ "$in_traced" -eq 0 ]; then
        echo "FAIL: traced build lacks \"$text\""
        status=1
    fi
done <<EOF
$texts
EOF

# Nor does the release build have the stream or any call that writes it.
stdio='fp|fopen|fopen64|fprintf|__fprintf_chk|fwrite|fflush'
symbols() {
    nm -D "$1" | awk '{print $NF}' | sed 's/@.*//'
}
found=$(symbols "$release" | grep -x -E "$stdio")
if [ -n "$found" ]; then
    echo "FAIL: release build refers to the trace stream or its calls:" $found
    status=1
fi
for name in fp fflush; do
    if ! symbols "$traced" | grep -q -x "$name"; then
        echo "FAIL: traced build lacks the symbol $name"
        status=1
    fi
done

[ $status -eq 0 ] && echo "checked $checked trace texts: none in $release, all in $traced"
exit $status

#!/bin/bash
# The NIO.2 echo server, unmodified, on the library's provider chosen by the system property alone:
# echo_client checks every byte it gets back and fails on a mismatch.
# Usage: check_nio2_echo.sh JAVA SERVERS_JAR HOST_JAR TESTS_JAR LIBRARY_DIR ECHO_CLIENT [JVM_OPTION...]
set -euo pipefail
java=$1 servers_jar=$2 host_jar=$3 tests_jar=$4 library_dir=$5 echo_client=$6
shift 6
provider=com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider
flags=(-Djava.nio.channels.spi.AsynchronousChannelProvider=$provider "-Djava.library.path=$library_dir" "$@")
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../bench/servers.sh
source "$root/bench/servers.sh"
scratch=$(mktemp -d)
trap 'abandon_server; rm -rf "$scratch"' EXIT

fail() {
    echo "$*" >&2
    [ -f "$scratch/server.log" ] && sed 's/^/server: /' "$scratch/server.log" >&2
    exit 1
}

selected=$("$java" "${flags[@]}" -cp "$host_jar:$tests_jar" com.velmora.tandel.quenna.io.async.nio.ProviderProbe)
[ "$selected" = "$provider" ] || fail "the flags select $selected, not $provider"

start_server "$scratch/server.log" "$java" "${flags[@]}" -cp "$servers_jar:$host_jar" \
    com.velmora.tandel.quenna.io.async.bench.JdkAsyncEchoServer 0 2
echo "server listening on port $server_port"
"$echo_client" -p "$server_port" -c 100 -s 64 -d 2 -w 0.5 {server_in}>&- || fail "100 connections of 64 bytes failed"
"$echo_client" -p "$server_port" -c 10 -s 65536 -d 2 -w 0.5 {server_in}>&- || fail "10 connections of 64 KiB failed"
# The server process itself runs on the library's natives.
grep -q 'libasyncio[^/]*\.so' "/proc/$server_pid/maps" || fail "the server did not load libasyncio"
status=0
stop_server || status=$?
[ "$status" -eq 0 ] || fail "the server exited with $status"
sed 's/^/server: /' "$scratch/server.log"

# shellcheck shell=bash disable=SC2154  # root is set by the script that sources this file
# Shell functions for scripts/demo and bench/run: the build (both), and starting and stopping an echo
# server (scripts/demo). An echo server prints "listening on HOST:PORT" and stops cleanly when its
# standard input ends.
# Source with root set to the project directory.

# Sets build to the build directory and builds the targets named. Without ASYNCIO_BUILD_DIR this is the
# default preset; with it, an already configured build directory.
prepare_build() {
    if [ -z "${JAVA_HOME:-}" ]; then
        JAVA_HOME="$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")"
        export JAVA_HOME
    fi
    if [ -n "${ASYNCIO_BUILD_DIR:-}" ]; then
        build=$(cd "$ASYNCIO_BUILD_DIR" && pwd)
        quietly cmake --build "$build" --target "$@"
    else
        build=$root/build/default
        (cd "$root" && quietly cmake --preset default && quietly cmake --build --preset default --target "$@")
    fi
}

# Runs a command, showing its output only when it fails.
quietly() {
    local output
    if ! output=$("$@" 2>&1); then
        printf '%s\n' "$output" >&2
        return 1
    fi
}

server_pid=""
server_in=""

# start_server LOG COMMAND...: runs COMMAND with its output in LOG and its input on a pipe this shell
# holds; sets server_pid and server_port once the server listens. Commands run while it does should
# get {server_in}>&-, or they inherit the pipe and keep the server's input open.
start_server() {
    local log=$1
    shift
    local fifo
    fifo=$(mktemp -u "${TMPDIR:-/tmp}/echo-server-in.XXXXXX")
    mkfifo "$fifo"
    "$@" <"$fifo" >"$log" 2>&1 &
    server_pid=$!
    exec {server_in}>"$fifo"
    rm -f "$fifo"
    server_port=""
    local i
    for ((i = 0; i < 300; i++)); do
        server_port=$(sed -n 's/^listening on [^:]*:\([0-9][0-9]*\)$/\1/p' "$log")
        [ -n "$server_port" ] && return 0
        kill -0 "$server_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "the server did not start listening:" >&2
    cat "$log" >&2
    stop_server
    return 1
}

# Ends the server's input and waits for it; returns its exit status.
stop_server() {
    [ -n "$server_pid" ] || return 0
    exec {server_in}>&-
    local status=0
    wait "$server_pid" || status=$?
    server_pid=""
    return $status
}

# For an EXIT trap: a server still running when the script ends is told to stop, then killed.
abandon_server() {
    [ -n "$server_pid" ] || return 0
    exec {server_in}>&-
    local i
    for ((i = 0; i < 50; i++)); do
        kill -0 "$server_pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill "$server_pid" 2>/dev/null
}

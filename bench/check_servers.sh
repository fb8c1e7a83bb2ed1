#!/usr/bin/env bash
# Starts each benchmark server of a build with 2 threads and checks that it serves:
#   check_servers.sh BENCH_DIR --echo NAME... --http NAME...
# Echo servers get echo_client (50 connections of 4 KiB messages for a second; the client checks every
# byte), then flood_check, whose flood makes the server's writes come out short. HTTP responders get
# single, keep-alive, pipelined and split requests over bash's /dev/tcp and must answer each in order
# with the fixed response, and nothing before a request is complete; then flood_check pipelines so
# many requests that the server's writes come out short. Every server must then stop with status 0
# once its input ends. A server that exits 77 (its kernel refuses its mechanism) counts as skipped.
set -uo pipefail
export LC_ALL=C

bench=$1
shift
echo_servers=()
http_servers=()
list=
for argument in "$@"; do
    case $argument in
    --echo | --http) list=$argument ;;
    *) if [ "$list" = --echo ]; then echo_servers+=("$argument"); else http_servers+=("$argument"); fi ;;
    esac
done

work=$(mktemp -d)
server_pid=""
trap 'stop_server >/dev/null 2>&1; rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL $*"
    failures=$((failures + 1))
}

# start_server NAME: sets server_port, or returns 77 (skipped) or 1.
start_server() {
    local name=$1
    mkfifo "$work/in"
    "$bench/$name" 0 2 <"$work/in" >"$work/$name.out" 2>"$work/$name.err" &
    server_pid=$!
    exec {server_in}>"$work/in"
    rm -f "$work/in"
    local i
    for ((i = 0; i < 200; i++)); do
        server_port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$work/$name.out")
        [ -n "$server_port" ] && return 0
        if ! kill -0 "$server_pid" 2>/dev/null; then
            local status=0
            wait "$server_pid" || status=$?
            server_pid=""
            exec {server_in}>&-
            [ $status -eq 77 ] && grep -q '^unavailable: ' "$work/$name.err" && return 77
            return 1
        fi
        sleep 0.1
    done
    return 1
}

# Ends the server's input; its status, or 124 when it has not stopped within 10 s (then it is killed).
stop_server() {
    [ -n "$server_pid" ] || return 0
    exec {server_in}>&-
    local i pid=$server_pid
    server_pid=""
    for ((i = 0; i < 100; i++)); do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            return
        fi
        sleep 0.1
    done
    kill -9 "$pid"
    wait "$pid"
    return 124
}

check_echo() {
    "$bench/echo_client" -p "$server_port" -c 50 -s 4096 -d 1 -w 0.2 {server_in}>&- &&
        { "$bench/flood_check" echo "$server_port" 16000000 || { echo "case: short writes"; return 1; }; }
}

response=$'HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nHello, world!'
request=$'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: check\r\n\r\n'
split_head=$'GET /split HTTP/1.1\r\nHost: 127.0.0.1\r\n\r'
split_tail=$'\n'

# repeat VARIABLE COUNT TEXT: sets VARIABLE to COUNT copies of TEXT (no command substitution, which
# would strip the final newline of a request).
repeat() {
    local -n out=$1
    local i
    out=""
    for ((i = 0; i < $2; i++)); do out+=$3; done
}

# exchange CONNECTION PARTS EXPECTED...: on one connection, sends each part (with a pause before the
# next, in which no byte may come back) and expects the responses to the requests it completed.
# Parts and responses are given as "part|responses".
exchange() {
    local steps=("$@") fd step part answers reply
    exec {fd}<>"/dev/tcp/127.0.0.1/$server_port" || return 1
    for step in "${steps[@]}"; do
        part=${step%|*}
        answers=${step##*|}
        printf '%s' "$part" >&$fd
        if [ "$answers" -eq 0 ]; then
            if read -r -t 0.3 -N 1 -u $fd reply; then
                echo "answered an incomplete request: ${reply@Q}"
                exec {fd}>&-
                return 1
            fi
            continue
        fi
        local expected
        repeat expected "$answers" "$response"
        if ! read -r -t 5 -N ${#expected} -u $fd reply || [ "$reply" != "$expected" ]; then
            local shown=${reply:0:200}
            echo "expected $answers responses, got ${#reply} bytes: ${shown@Q}"
            exec {fd}>&-
            return 1
        fi
    done
    exec {fd}>&-
}

check_http() {
    local many
    repeat many 150 "$request"
    local -a cases=(
        "one request|$request|1"
        "keep-alive, three in turn|$request|1" "|$request|1" "|$request|1"
        "pipelined, three in one write|$request$request$request|3"
        "split inside the blank line|$split_head|0" "|$split_tail|1"
        "split in the request line, then one and a half|GET /a HT|0" "|TP/1.1\r\n\r\n${request}GET|2"
        "pipelined, 150 in one write|$many|150"
    )
    local name="" steps=() entry step
    for entry in "${cases[@]}" ""; do
        if [ -z "$entry" ] || [ -n "${entry%%|*}" ]; then
            if [ -n "$name" ]; then
                exchange "${steps[@]}" || { echo "case: $name"; return 1; }
            fi
            name=${entry%%|*}
            steps=()
        fi
        if [ -n "$entry" ]; then
            printf -v step '%b' "${entry#*|}"
            steps+=("$step")
        fi
    done
    "$bench/flood_check" http "$server_port" 100000 || { echo "case: short writes"; return 1; }
}

run_check() {
    local kind=$1 name=$2 status=0
    if [ ! -x "$bench/$name" ]; then
        fail "$name: not built"
        return
    fi
    start_server "$name" || status=$?
    if [ $status -eq 77 ]; then
        echo "SKIP $name: $(cat "$work/$name.err")"
        return
    elif [ $status -ne 0 ]; then
        fail "$name: did not start listening"
        cat "$work/$name.out" "$work/$name.err"
        return
    fi
    local output
    output=$("check_$kind" 2>&1)
    status=$?
    local stopped=0
    stop_server || stopped=$?
    if [ $status -ne 0 ]; then
        fail "$name: $output"
        cat "$work/$name.err"
    elif [ $stopped -ne 0 ]; then
        fail "$name: exit status $stopped after its input ended"
        cat "$work/$name.err"
    else
        echo "PASS $name${output:+: $output}"
    fi
}

for name in "${echo_servers[@]}"; do
    run_check echo "$name"
done
for name in "${http_servers[@]}"; do
    run_check http "$name"
done
[ $failures -eq 0 ]

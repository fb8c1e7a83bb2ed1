#!/bin/bash
# The README's quick start is what runs: it sits in the README's first 40 lines, and its `java` command
# (an unmodified NIO.2 echo server on the library's provider) and its `echo_client` command run as
# written, with three things put in: JAVA for the leading `java`, the build directory for
# `build/default`, and a free port for 7000. echo_client checks every byte; the server must load the
# library and the JVM must print no warning.
# Usage: check_quick_start.sh README BUILD_DIR JAVA
set -uo pipefail
readme=$1 build=$(cd "$2" && pwd) java=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../bench/servers.sh
source "$root/bench/servers.sh"
scratch=$(mktemp -d)
trap 'abandon_server; rm -rf "$scratch"' EXIT
fail() {
    echo "FAIL: $*"
    [ -f "$scratch/server.log" ] && sed 's/^/server: /' "$scratch/server.log"
    exit 1
}

# The quick start: from its heading to the end of its first indented block, continuation lines
# joined and comments dropped; each command with the line it ends on.
commands=$(awk '
    /^## / { section = ($0 == "## Quick start") }
    section && /^    / { inside = 1; line = substr($0, 5); sub(/[ \t]+#.*$/, "", line)
                         text = text line; if (text ~ /\\$/) { sub(/\\$/, "", text); next }
                         print NR "\t" text; text = ""; next }
    section && inside { exit }' "$readme")
[ -n "$commands" ] || fail "no quick start (a '## Quick start' with an indented block) in $readme"
last=$(tail -n 1 <<<"$commands" | cut -f1)
[ "$last" -le 40 ] || fail "the quick start ends on line $last of $readme, not within its first 40"
server=$(cut -f2 <<<"$commands" | grep -m1 '^java ')
client=$(cut -f2 <<<"$commands" | grep -m1 '^build/default/bench/echo_client ')
[ -n "$server" ] && [ -n "$client" ] || fail "the quick start has no 'java ...' or no 'build/default/bench/echo_client ...' command"
# The commands are plain words: anything a shell would expand cannot be run faithfully here.
case "$server$client" in *[\'\"\$\`\&\|\;\<\>]*) fail "the quick start's commands need a shell: $server / $client" ;; esac

read -r -a words <<<"$server"
[ "${words[-1]}" = 2 ] && [ "${words[-2]}" = 7000 ] || fail "the server command does not end in '7000 2': $server"
run=("$java")
for word in "${words[@]:1:${#words[@]}-3}"; do
    run+=("${word//build\/default/$build}")
done
run+=(0 2)
for word in "${run[@]:1}"; do
    case $word in
        -cp) ;;
        *"$build"*) for path in ${word//:/ }; do [ -e "$path" ] || fail "the quick start names $path, which the build did not make"; done ;;
    esac
done
echo "running: ${run[*]}"
start_server "$scratch/server.log" "${run[@]}" || fail "the quick start's server did not start"

read -r -a words <<<"$client"
[ "${words[1]}" = -p ] && [ "${words[2]}" = 7000 ] || fail "the client command does not begin '-p 7000': $client"
connect=("${words[0]//build\/default/$build}" -p "$server_port" "${words[@]:3}")
echo "running: ${connect[*]}"
"${connect[@]}" {server_in}>&- >"$scratch/client.log" 2>&1 || { cat "$scratch/client.log"; fail "echo_client failed"; }
cat "$scratch/client.log"
grep -q '^result .* stalled=0$' "$scratch/client.log" || fail "echo_client reported no clean result"
grep -q 'libasyncio[^/]*\.so' "/proc/$server_pid/maps" || fail "the server did not load libasyncio"
status=0
stop_server || status=$?
[ "$status" -eq 0 ] || fail "the server exited with $status"
if grep -q 'WARNING' "$scratch/server.log"; then
    fail "the JVM warned"
fi
sed 's/^/server: /' "$scratch/server.log"
echo "ok: the README's quick start (lines up to $last) served echo_client on the provider"

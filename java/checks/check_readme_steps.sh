#!/bin/bash
# The README's steps after the quick start run as written, from a scratch clone (examples/ copied, the
# presets, build/default the build directory), each block with a home of its own (user.home, so an empty
# ~/.m2 and ~/.gradle) on the JDK named:
# - the install step, after its javadoc and sources jars are removed, so that it must build them; it
#   must leave the jar, the pom, the javadoc and the sources in ~/.m2;
# - the offline steps: the install, the service's Maven package with its tests, its Gradle build (with
#   a ~/.m2 holding only what the install step put there, on GRADLE_JDK) and each `java` line, run
#   with a free port for 7000 under echo_client, naming the provider it selects and printing no warning;
# - the deploy step, into a file: repository for the URL, which must then hold the four files; and
#   examples/publish's Gradle publication, through publishToMavenLocal.
# What is put in: `-s` with the example's Debian settings file where a Maven line has none (Debian's
# repository in place of the network), `--no-daemon` for Gradle, the deploy URL.
# Usage: check_readme_steps.sh README BUILD_DIR JDK_HOME GRADLE_JDK_HOME ECHO_CLIENT VERSION
set -uo pipefail
readme=$(readlink -f "$1") build=$(cd "$2" && pwd) jdk=$3 gradle_jdk=$4 echo_client=$(readlink -f "$5") version=$6
root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../bench/servers.sh
source "$root/bench/servers.sh"
scratch=$(mktemp -d)
trap 'abandon_server; rm -rf "$scratch"' EXIT
clone=$scratch/clone
settings=$clone/examples/service/debian-offline-settings.xml
coordinates=com/velmora/tandel/quenna/asyncio/$version
team=$scratch/team-repository
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

mkdir -p "$clone/build" && cp -r "$root/examples" "$root/CMakePresets.json" "$clone/" && ln -s "$build" "$clone/build/default"

# steps HEADING N: the Nth indented block under HEADING (fenced blocks skipped), continuation lines
# joined and comments dropped, one command a line.
steps() {
    awk -v heading="$1" -v wanted="$2" '
        /^#+ / { section = (substr($0, index($0, " ") + 1) == heading); next }
        /^```/ { fenced = !fenced; next }
        fenced || !section { next }
        /^    / { if (!inside) { inside = 1; block++ }
                  if (block != wanted) next
                  line = substr($0, 5); sub(/[ \t]+#.*$/, "", line); text = text line
                  if (text ~ /\\$/) { sub(/\\$/, "", text); next }
                  gsub(/[ \t]+/, " ", text); print text; text = ""; next }
        inside { inside = 0; if (block == wanted) exit }' "$readme"
}

# in_home HOME COMMAND...: COMMAND with user.home at HOME, on the JDK of the block
in_home() {
    local home=$1
    shift
    mkdir -p "$home"
    JAVA_HOME=$java_home PATH="$java_home/bin:$PATH" JAVA_TOOL_OPTIONS="-Duser.home=$home" "$@" >"$scratch/step.log" 2>&1 ||
        { cat "$scratch/step.log"; return 1; }
}

# serve WORDS...: a README `java ... 7000` line on a free port under echo_client
serve() {
    local words=("$@")
    [ "${words[-1]}" = 7000 ] || { fail "a java step does not end in 7000: $*"; return; }
    local chosen
    chosen=$(printf '%s\n' "$@" | sed -n 's/^-Djava\.nio\.channels\.spi\.AsynchronousChannelProvider=//p')
    start_server "$scratch/server.log" "$jdk/bin/java" "${words[@]:1:${#words[@]}-2}" 0 ||
        { fail "$*: did not start"; sed 's/^/  server: /' "$scratch/server.log"; return; }
    "$echo_client" -p "$server_port" -c 20 -s 64 -d 1 -w 0.2 {server_in}>&- >"$scratch/client.log" 2>&1 ||
        fail "$*: echo_client: $(cat "$scratch/client.log")"
    stop_server || fail "$*: the server exited with $?"
    grep -qxF "provider $chosen" "$scratch/server.log" || fail "$*: the server did not say it runs on '$chosen'"
    ! grep -q WARNING "$scratch/server.log" || fail "$*: the JVM warned: $(grep WARNING "$scratch/server.log")"
    grep -q '^pass: ' "$scratch/client.log" && echo "ok: served echo_client: $*"
}

# run_block HEADING N HOME: runs the block's steps in order, from the top of the clone
run_block() {
    local heading=$1 n=$2 home=$3 command words
    local commands
    commands=$(steps "$heading" "$n")
    [ -n "$commands" ] || { fail "no block $n under '$heading'"; return; }
    cd "$clone" || return
    while IFS= read -r command; do
        read -r -a words <<<"$command"
        case ${words[0]} in
            cd) cd "${words[1]}" || { fail "$heading: cd ${words[1]}"; return; } ;;
            cmake) "${words[@]}" >"$scratch/step.log" 2>&1 || { cat "$scratch/step.log"; fail "$heading: $command"; return; } ;;
            mvn)
                [[ " $command " == *" -s "* ]] || words=(mvn -s "$settings" "${words[@]:1}")
                words=("${words[@]/-Durl=https:\/\/*/-Durl=file:\/\/$team}")
                in_home "$home" "${words[@]}" || { fail "$heading: $command"; return; }
                [[ $command == *install-file* ]] && rm -rf "$gradle_home" && cp -r "$home" "$gradle_home" ;;
            gradle)
                java_home=$gradle_jdk in_home "$gradle_home" gradle --no-daemon "${words[@]:1}" ||
                    { fail "$heading: $command"; return; } ;;
            java) serve "${words[@]}" ;;
            *) fail "$heading: a step this check does not know: $command"; return ;;
        esac
        echo "ran: $command"
    done <<<"$commands"
}

# has_artifacts REPOSITORY WHAT: the jar, pom, javadoc and sources there, the pom the build's
has_artifacts() {
    local dir=$1/$coordinates file
    for file in "asyncio-$version.jar" "asyncio-$version.pom" "asyncio-$version-javadoc.jar" "asyncio-$version-sources.jar"; do
        [ -f "$dir/$file" ] || { fail "$2: no $file in $dir"; return; }
    done
    cmp -s "$dir/asyncio-$version.pom" "$build/java/asyncio-$version.pom" || { fail "$2: another pom"; return; }
    echo "ok: $2: the jar, its pom, javadoc and sources in ${1#"$scratch"/}"
}

java_home=$jdk
gradle_home=$scratch/gradle-home
rm -f "$build/java/asyncio-$version-javadoc.jar" "$build/java/asyncio-$version-sources.jar"
run_block "In a Maven or Gradle service" 1 "$scratch/home-install"
has_artifacts "$scratch/home-install/.m2/repository" "the install step"

run_block "Offline on Debian" 1 "$scratch/home-offline"
has_artifacts "$scratch/home-offline/.m2/repository" "the offline install step"
[ -f "$clone/examples/service/target/surefire-reports/TEST-example.EchoServiceTest.xml" ] ||
    fail "the offline Maven package ran no test"

run_block "Into a team's repository manager" 1 "$scratch/home-deploy"
has_artifacts "$team" "the deploy step"
cd "$clone" && java_home=$gradle_jdk in_home "$scratch/home-publish" \
    gradle --offline --no-daemon -p examples/publish publishToMavenLocal ||
    fail "examples/publish: gradle publishToMavenLocal"
has_artifacts "$scratch/home-publish/.m2/repository" "examples/publish's Gradle publication"

[ "$status" -eq 0 ] && echo "ok: the README's install, offline and deploy steps ran as written on $jdk"
exit $status

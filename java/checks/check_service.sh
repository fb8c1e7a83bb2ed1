#!/bin/bash
# The service recipe of the README, as examples/service/ holds it: an NIO.2 echo service built offline
# with Maven and with Gradle as Debian packages them, against the installed jar. Its tests run on the
# library's provider (Surefire's argLine, on every JDK named; Gradle's test.jvmArgs, on Gradle's JDK),
# and its executable jar, whose manifest carries Add-Exports and Enable-Native-Access, runs with
# `java -D<provider> -jar` on every JDK named, serving echo_client, with no warning from the JVM. On a
# JDK from 22 on, the same jar without those two entries must warn or fail: the library jar's own
# Enable-Native-Access does not count for a dependency, so the service's entries are what helps.
# Arguments: the jar, the javadoc jar, the sources jar, the service project, the version, echo_client,
# then the JDK homes to run on.
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$here/jdk.sh"
. "$here/offline_build.sh"
# shellcheck source=../bench/servers.sh
source "$root/bench/servers.sh"
jar=$(readlink -f "$1") javadoc=$(readlink -f "$2") sources=$(readlink -f "$3") project=$(readlink -f "$4")
version=$5 echo_client=$(readlink -f "$6")
shift 6
provider=com.velmora.tandel.quenna.io.async.nio.AsyncioChannelProvider
require_build_tools
work=$(mktemp -d)
trap 'abandon_server; rm -rf "$work"' EXIT
repo=$work/repo
status=0
ok() {
    echo "ok: $*"
}
install_library "$jar" "$javadoc" "$sources"

# Maven: the tests on every JDK (Surefire forks the JVM named by -Djvm), then the package.
cp -r "$project" "$work/maven"
reports=$work/maven/target/surefire-reports
for home in "$@"; do
    feature=$(jdk_feature "$home")
    rm -rf "$reports"
    if ! maven -f "$work/maven/pom.xml" -Dasyncio.version="$version" -Djvm="$home/bin/java" test; then
        fail "mvn -o test on JDK $feature"
        continue
    fi
    xml=$reports/TEST-example.EchoServiceTest.xml
    counts=$(sed -n 's/.*<testsuite .*tests="\([0-9]*\)".*errors="\([0-9]*\)".*failures="\([0-9]*\)".*/\1 \2 \3/p' "$xml")
    ran=$(sed -n 's/.*name="java.version" value="\([0-9]*\).*/\1/p' "$xml")
    printed=$(cat "$reports"/*.dumpstream 2>/dev/null)
    if [ "$counts" != "2 0 0" ] || [ "$ran" != "$feature" ] || [ -n "$printed" ]; then
        fail "Surefire on JDK $feature: tests/errors/failures '$counts', on JDK '$ran', the JVM printed: $printed"
    else
        ok "Surefire with the pom's argLine, JDK $feature: 2 tests on the provider, nothing printed by the JVM"
    fi
done
maven -f "$work/maven/pom.xml" -Dasyncio.version="$version" -DskipTests package || fail "mvn -o package"
maven_jar=$work/maven/target/echo-service-1.0.0.jar
[ -f "$work/maven/target/lib/asyncio-$version.jar" ] || fail "mvn package did not copy asyncio-$version.jar to target/lib"

# Gradle, on the JDK it runs on: the tests with test.jvmArgs, the jar, the dependencies beside it.
cp -r "$project" "$work/gradle"
if gradle --offline --no-daemon -q -g "$work/gradle-home" -Dmaven.repo.local="$repo" \
        -PasyncioVersion="$version" -p "$work/gradle" build >"$work/gradle.log" 2>&1; then
    xml=$work/gradle/build/test-results/test/TEST-example.EchoServiceTest.xml
    if grep -q 'tests="2" skipped="0" failures="0" errors="0"' "$xml" 2>/dev/null; then
        ok "Gradle test with test.jvmArgs: 2 tests on the provider"
    else
        fail "Gradle test: $(head -3 "$xml" 2>/dev/null)"
    fi
else
    cat "$work/gradle.log"
    fail "gradle --offline build"
fi
gradle_jar=$work/gradle/build/libs/echo-service.jar
[ -f "$work/gradle/build/libs/lib/asyncio-$version.jar" ] || fail "gradle build did not copy asyncio-$version.jar to build/libs/lib"

for built in "$maven_jar" "$gradle_jar"; do
    manifest=$(unzip -p "$built" META-INF/MANIFEST.MF 2>/dev/null | tr -d '\r')
    for entry in "Main-Class: example.EchoService" "Class-Path: lib/asyncio-$version.jar" \
                 "Add-Exports: java.base/sun.nio.ch" "Enable-Native-Access: ALL-UNNAMED"; do
        grep -qxF "$entry" <<<"$manifest" || fail "${built#"$work"/} has no manifest line '$entry'"
    done
done

# serve JAVA JAR: runs java -D<provider> -jar JAR on port 0 under echo_client; leaves its output in
# $work/server.log; fails unless every byte came back and the server ran on the provider.
serve() {
    local java=$1 built=$2
    start_server "$work/server.log" "$java" "-Djava.nio.channels.spi.AsynchronousChannelProvider=$provider" \
        -jar "$built" 0 || return 1
    "$echo_client" -p "$server_port" -c 20 -s 4096 -d 1 -w 0.2 {server_in}>&- >"$work/client.log" 2>&1 ||
        { cat "$work/client.log"; stop_server; return 1; }
    grep -q 'libasyncio[^/]*\.so' "/proc/$server_pid/maps" || { stop_server; echo "libasyncio not loaded"; return 1; }
    stop_server || return 1
    grep -qx "provider $provider" "$work/server.log"
}

for home in "$@"; do
    feature=$(jdk_feature "$home")
    for built in "$maven_jar" "$gradle_jar"; do
        name=${built#"$work"/}
        name=${name%%/*}
        if ! serve "$home/bin/java" "$built"; then
            sed 's/^/server: /' "$work/server.log"
            fail "JDK $feature, the $name jar: java -jar did not serve on the provider"
        elif grep -q 'WARNING' "$work/server.log"; then
            sed 's/^/server: /' "$work/server.log"
            fail "JDK $feature, the $name jar: the JVM warned"
        else
            ok "JDK $feature, the $name jar: java -D<provider> -jar served echo_client, no warning"
        fi
    done
    [ "$feature" -ge 22 ] 2>/dev/null || continue
    # The control: the same classes and Class-Path, without the two entries.
    mkdir -p "$work/bare/lib"
    cp "$work/maven/target/lib/asyncio-$version.jar" "$work/bare/lib/"
    unzip -p "$maven_jar" META-INF/MANIFEST.MF | tr -d '\r' | grep -v -e '^Add-Exports:' -e '^Enable-Native-Access:' \
        >"$work/bare/MANIFEST.MF"
    "$home/bin/jar" --create --file "$work/bare/echo-service.jar" --manifest "$work/bare/MANIFEST.MF" \
        -C "$work/maven/target/classes" .
    if serve "$home/bin/java" "$work/bare/echo-service.jar" 2>/dev/null && ! grep -q 'WARNING' "$work/server.log"; then
        fail "JDK $feature: without the manifest entries the jar also ran without a warning, so the check shows nothing"
    else
        ok "JDK $feature: without the two manifest entries the same jar warns or fails ($(grep -m1 -e WARNING -e Exception "$work/server.log"))"
    fi
done
exit $status

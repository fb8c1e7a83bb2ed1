#!/bin/sh
# The consumer project of examples/consumer builds offline against the installed jar, with Maven and
# with Gradle as Debian packages them, and its program runs on every JDK named. The jar and its
# javadoc and sources jars are installed into a local repository of the test's own, which the Maven
# build then fills with the plugins it takes from Debian's /usr/share/maven-repo.
# Arguments: the jar, the javadoc jar, the sources jar, the consumer project, the version, then the
# JDK homes to run on.
set -u
. "$(dirname "$0")/jdk.sh"
. "$(dirname "$0")/offline_build.sh"
jar=$(readlink -f "$1") javadoc=$(readlink -f "$2") sources=$(readlink -f "$3") project=$(readlink -f "$4")
version=$5
shift 5
require_build_tools
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
status=0
install_library "$jar" "$javadoc" "$sources"
installed=$repo/com/velmora/tandel/quenna/asyncio/$version
for file in "asyncio-$version.jar" "asyncio-$version.pom" "asyncio-$version-javadoc.jar" "asyncio-$version-sources.jar"; do
    [ -f "$installed/$file" ] || fail "install-file did not install $file"
done
cp -r "$project" "$work/maven"
maven -f "$work/maven/pom.xml" -Dasyncio.version="$version" package || fail "mvn -o package"
[ -f "$work/maven/target/asyncio-consumer-1.0.0.jar" ] || fail "mvn -o package made no jar"
cp -r "$project" "$work/gradle"
gradle_run=$(gradle --offline --no-daemon -q -g "$work/gradle-home" -Dmaven.repo.local="$repo" \
    -PasyncioVersion="$version" -p "$work/gradle" build run 2>"$work/gradle.log")
if [ $? -ne 0 ] || [ "$gradle_run" != "read 5 bytes" ]; then
    cat "$work/gradle.log"
    fail "gradle --offline build run: $gradle_run"
else
    echo "ok: gradle run: $gradle_run"
fi
cd "$work" || exit 1
for home in "$@"; do
    feature=$(jdk_feature "$home")
    for build in maven/target/classes gradle/build/classes/java/main; do
        # shellcheck disable=SC2046
        output=$("$home/bin/java" $(jdk_options "$feature") -cp "$build:$installed/asyncio-$version.jar" example.ReadOnce 2>&1)
        if [ $? -ne 0 ] || [ "$output" != "read 5 bytes" ]; then
            fail "JDK $feature, ${build%%/*} build: $output"
        else
            echo "ok: JDK $feature, ${build%%/*} build: $output"
        fi
    done
done
exit $status

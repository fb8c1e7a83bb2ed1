# shellcheck shell=sh disable=SC2034,SC2154  # work, repo, project and status are the sourcing check's
# What the checks of the example projects share: Maven and Gradle offline, as Debian packages them,
# on a local repository of the check's own ($repo, under its scratch directory $work), into which the
# library's jars are installed. $project is the example project, $status what the check exits with.
require_build_tools() {
    for tool in mvn gradle; do
        command -v $tool >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup.sh installs it)"; exit 1; }
    done
}
fail() {
    echo "FAIL: $*"
    status=1
}
maven() {  # quiet, its output shown when it fails
    mvn -B -q -o -s "$project/debian-offline-settings.xml" -Daether.offline.protocols=file \
        -Dmaven.repo.local="$repo" "$@" >"$work/maven.log" 2>&1 || { cat "$work/maven.log"; return 1; }
}
install_library() {  # install_library JAR JAVADOC SOURCES: into $repo, else the check ends here
    maven org.apache.maven.plugins:maven-install-plugin:3.1.0:install-file \
        -Dfile="$1" -Djavadoc="$2" -Dsources="$3" || { echo "FAIL: mvn install:install-file"; exit 1; }
}

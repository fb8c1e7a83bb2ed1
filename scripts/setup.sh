# shellcheck shell=bash
# What scripts/test and scripts/demo need first: the Debian packages this project builds with,
# installed when missing, and JAVA_HOME, which FindJNI needs, taken from the real path of javac.
# Source it; it exits the sourcing script when the packages cannot be installed.

# Each package with a file that shows it is present.
maven_plugins=/usr/share/maven-repo/org/apache/maven/plugins
required=(
    "cmake:/usr/bin/cmake"
    "g++:/usr/bin/g++"
    "make:/usr/bin/make"
    "binutils:/usr/bin/readelf"
    "libgtest-dev:/usr/include/gtest/gtest.h"
    "openjdk-17-jdk-headless:/usr/bin/javac"
    "junit5:/usr/share/java/junit-platform-console-standalone.jar"
    # The offline Maven and Gradle builds of examples/consumer and examples/service.
    "maven:/usr/bin/mvn"
    "libmaven-compiler-plugin-java:$maven_plugins/maven-compiler-plugin/3.10.1/maven-compiler-plugin-3.10.1.jar"
    "libmaven-resources-plugin-java:$maven_plugins/maven-resources-plugin/3.3.0/maven-resources-plugin-3.3.0.jar"
    "libmaven-install-plugin-java:$maven_plugins/maven-install-plugin/3.1.0/maven-install-plugin-3.1.0.jar"
    "libmaven-jar-plugin-java:$maven_plugins/maven-jar-plugin/3.3.0/maven-jar-plugin-3.3.0.jar"
    "libsurefire-java:$maven_plugins/maven-surefire-plugin/2.22.3/maven-surefire-plugin-2.22.3.jar"
    "libmaven-dependency-plugin-java:$maven_plugins/maven-dependency-plugin/3.5.0/maven-dependency-plugin-3.5.0.jar"
    "junit4:/usr/share/maven-repo/junit/junit/4.13.2/junit-4.13.2.jar"
    "gradle:/usr/bin/gradle"
    # The aarch64 preset: the cross compiler, and qemu-aarch64 to run its suites.
    "g++-aarch64-linux-gnu:/usr/bin/aarch64-linux-gnu-g++"
    "qemu-user:/usr/bin/qemu-aarch64"
    # Tomcat, embedded by the Tomcat suite and the Tomcat benchmark.
    "libtomcat10-java:/usr/share/java/tomcat10-coyote.jar"
)

install_missing() {
    local missing=()
    for entry in "${required[@]}"; do
        [ -e "${entry#*:}" ] || missing+=("${entry%%:*}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
}

install_missing || { echo "could not install the required packages"; exit 1; }

if [ -z "${JAVA_HOME:-}" ]; then
    JAVA_HOME="$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")"
    export JAVA_HOME
fi

# shellcheck shell=bash
# What scripts/test and scripts/demo need first: the Debian packages this project builds with,
# installed when missing, and JAVA_HOME, which FindJNI needs, taken from the real path of javac.
# Source it; it exits the sourcing script when the packages cannot be installed.

# Each package with a file that shows it is present.
required=(
    "cmake:/usr/bin/cmake"
    "g++:/usr/bin/g++"
    "make:/usr/bin/make"
    "binutils:/usr/bin/readelf"
    "libgtest-dev:/usr/include/gtest/gtest.h"
    "openjdk-17-jdk-headless:/usr/bin/javac"
    "junit5:/usr/share/java/junit-platform-console-standalone.jar"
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

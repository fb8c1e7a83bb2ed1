# shellcheck shell=bash
# The Debian packages this project builds with, installed when missing, and JAVA_HOME, which FindJNI
# needs, taken from the real path of javac. Source it:
#   . scripts/setup.sh        what the README's quick start builds with (the default preset's configure
#                             asks for GoogleTest and JUnit 5 besides the compilers and the JDK)
#   . scripts/setup.sh all    everything the suites and the benchmark use too (also ASYNCIO_SETUP=all)
# A failed install returns non-zero to the shell that sourced it, which stays open.

asyncio_setup_packages() {  # asyncio_setup_packages [all]: the packages wanted, one a line
    printf '%s\n' cmake g++ make openjdk-17-jdk-headless libgtest-dev junit5
    [ "${1:-}" = all ] || return 0
    # readelf, for the check of the platforms inside the jar.
    printf '%s\n' binutils
    # The offline Maven and Gradle builds of the examples, and the deploy step.
    printf '%s\n' maven libmaven-compiler-plugin-java libmaven-resources-plugin-java libmaven-install-plugin-java \
        libmaven-jar-plugin-java libsurefire-java libmaven-dependency-plugin-java libmaven-deploy-plugin-java \
        junit4 gradle
    # The aarch64 preset: the cross compiler, and qemu-aarch64 to run its suites.
    printf '%s\n' g++-aarch64-linux-gnu qemu-user
    # Tomcat, embedded by its suite and the benchmark; Python, for the benchmark's and the documents' checks.
    printf '%s\n' libtomcat10-java python3
}

asyncio_setup_install() {  # asyncio_setup_install [all]
    local wanted missing
    mapfile -t wanted < <(asyncio_setup_packages "$@")
    mapfile -t missing < <(comm -23 <(printf '%s\n' "${wanted[@]}" | sort) \
        <(dpkg-query -W -f='${db:Status-Abbrev}${Package}\n' "${wanted[@]}" 2>/dev/null | sed -n 's/^ii //p' | sort))
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "== installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get update &&
          $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"; } ||
        { echo "scripts/setup.sh: could not install ${missing[*]}" >&2; return 1; }
}

if asyncio_setup_install "${1:-${ASYNCIO_SETUP:-}}"; then
    unset -f asyncio_setup_packages asyncio_setup_install
    if [ -z "${JAVA_HOME:-}" ]; then
        JAVA_HOME="$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")"
        export JAVA_HOME
    fi
else
    unset -f asyncio_setup_packages asyncio_setup_install
    return 1 2>/dev/null || exit 1
fi

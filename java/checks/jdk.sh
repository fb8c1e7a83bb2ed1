# shellcheck shell=sh
# What the checks need to know of a JDK home: its feature release, and the options the host classes
# need on it (from JDK 22 native access, and the export through which a channel gives its descriptor).
jdk_feature() {  # jdk_feature HOME
    "$1/bin/java" -XshowSettings:properties -version 2>&1 | sed -n 's/^ *java\.version = \([0-9]*\).*/\1/p'
}
jdk_options() {  # jdk_options FEATURE
    if [ "$1" -ge 22 ] 2>/dev/null; then
        echo "--enable-native-access=ALL-UNNAMED --add-exports java.base/sun.nio.ch=ALL-UNNAMED"
    fi
}

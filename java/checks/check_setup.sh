#!/bin/bash
# scripts/setup.sh as a user's shell sources it: in an interactive bash, with dpkg-query and apt-get
# replaced on PATH (nothing installed, or everything; an install that fails). A failed install must
# return to the shell, which carries on, and by default ask only for the quick start's packages; `all`
# (argument or ASYNCIO_SETUP) asks for the suites' too.
# Usage: check_setup.sh SETUP_SH
set -u
setup=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
quick_start="cmake g++ junit5 libgtest-dev make openjdk-17-jdk-headless"

mkdir "$work/bin"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
# The packages named after the options are all installed when FAKE_INSTALLED=all, else none.
[ "$FAKE_INSTALLED" = all ] || exit 1
for arg; do case $arg in -*) ;; *) echo "ii $arg" ;; esac; done
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$FAKE_APT_LOG"
exit 100
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
chmod +x "$work/bin/"*

# interactive INSTALLED SETUP_ENV ARGS: sources setup.sh in `bash -i`, then prints a line after it
interactive() {
    : >"$work/apt.log"
    env -u JAVA_HOME PATH="$work/bin:$PATH" FAKE_INSTALLED="$1" FAKE_APT_LOG="$work/apt.log" ASYNCIO_SETUP="$2" \
        bash --norc --noprofile -i 2>"$work/stderr" <<EOF
. $setup $3
echo "after setup: status \$? JAVA_HOME=\${JAVA_HOME:-}"
EOF
}
install_asked() {  # the packages of the first apt-get install, sorted, on one line
    sed -n '/^install /{s/^install -y --no-install-recommends //p;q}' "$work/apt.log" | tr ' ' '\n' | sort | paste -sd ' ' -
}
fail() {
    echo "FAIL: $*"
    sed 's/^/  stderr: /' "$work/stderr"
    status=1 case_failed=1
}

# A failed install: the case, the environment's ASYNCIO_SETUP, the argument, what must be asked for.
while IFS='|' read -r case setup_env args wanted; do
    case_failed=0
    out=$(interactive none "$setup_env" "$args")
    grep -q '^after setup: status [1-9]' <<<"$out" || { fail "$case: the shell did not go on with a failure: $out"; continue; }
    asked=$(install_asked)
    grep -q '^update' "$work/apt.log" || fail "$case: no apt-get update before the second try"
    for package in $wanted; do
        grep -qw -- "$package" <<<"$asked" || fail "$case: $package not asked for: $asked"
    done
    if [ "$case" = default ] && [ "$asked" != "$quick_start" ]; then
        fail "default: asked for '$asked', not the quick start's '$quick_start'"
    fi
    [ "$case_failed" -eq 1 ] || echo "ok: $case: the install failed, the shell went on; asked for: $asked"
done <<'CASES'
default|||cmake g++ make openjdk-17-jdk-headless
all as an argument||all|maven gradle junit4 libtomcat10-java qemu-user g++-aarch64-linux-gnu cmake
all from ASYNCIO_SETUP|all||maven gradle junit4 libtomcat10-java qemu-user g++-aarch64-linux-gnu cmake
CASES

# Everything installed: nothing asked for, JAVA_HOME from javac.
out=$(interactive all all "")
if ! grep -q '^after setup: status 0 JAVA_HOME=/' <<<"$out" || [ -s "$work/apt.log" ]; then
    fail "all installed: $out; apt-get: $(cat "$work/apt.log")"
else
    echo "ok: all installed: nothing installed, ${out#after setup: status 0 }"
fi
exit $status

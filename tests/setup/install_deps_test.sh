#!/usr/bin/env bash
# install_deps_test.sh INSTALL-DEPS
#   Runs install-deps on package lists that name packages every Debian machine
#   has (bash, coreutils, dpkg) and packages no machine has, with apt-get and
#   sudo replaced by stubs that record being called: the report names exactly
#   the missing packages of the requested groups and never installs anything.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$work/stubs"
for stub in apt-get apt sudo; do
  printf '#!/bin/sh\necho "%s $*" >>%s/called\nexit 0\n' "$stub" "$work" >"$work/stubs/$stub"
  chmod 755 "$work/stubs/$stub"
done
export PATH="$work/stubs:$PATH"

cat >"$work/deps.list" <<'LIST'
# a comment line, then packages with and without groups
bash                              # every group
calib-test-missing-for-test test  # only the suite
coreutils            demo test
calib-test-missing-for-bench bench
dpkg test win32
LIST
chmod 644 "$work/deps.list"

# run NAME EXPECTED-STATUS ARGS...: output in $out
run() {
  local name=$1 expected=$2
  shift 2
  out=$("$@" 2>&1)
  local status=$?
  [ "$status" -eq "$expected" ] || fail "$name: exit status $status, expected $expected; output: $out"
}
named() { grep -qw -- "$2" <<<"$out" || fail "$1: $2 not named in: $out"; }
unnamed() { ! grep -qw -- "$2" <<<"$out" || fail "$1: $2 named in: $out"; }

run "check test" 1 "$script" --check --list "$work/deps.list" test
named "check test" calib-test-missing-for-test
for p in calib-test-missing-for-bench bash coreutils dpkg; do unnamed "check test" "$p"; done

run "check demo" 0 "$script" --check --list "$work/deps.list" demo
unnamed "check demo" calib-test-missing-for-test

run "check all" 1 "$script" --check --list "$work/deps.list"
named "check all" calib-test-missing-for-test
named "check all" calib-test-missing-for-bench

run "unknown group" 2 "$script" --check --list "$work/deps.list" nosuchgroup
printf 'bash nosuchgroup\n' >"$work/bad.list"
run "unknown group in the list" 2 "$script" --check --list "$work/bad.list"
named "unknown group in the list" nosuchgroup

# The project's own list is well-formed.
"$script" --check >/dev/null 2>&1
[ $? -ne 2 ] || fail "scripts/deps.list does not parse: $("$script" --check 2>&1)"

# An ordinary user is told the one command to run as root, and nothing runs.
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups env "PATH=$PATH")
else
  as_user=()
fi
if [ ${#as_user[@]} -gt 0 ] || [ "$(id -u)" -ne 0 ]; then
  # The user runs a copy in the test's own folder, from there: the checkout may
  # lie in folders that only its owner may enter.
  cp "$script" "$work/install-deps"
  chmod 755 "$work/install-deps"
  cd "$work"
  run "user" 1 "${as_user[@]}" "$work/install-deps" --list "$work/deps.list" test
  named "user" calib-test-missing-for-test
  grep -q "install-deps test" <<<"$out" || fail "user: no command to run as root in: $out"
fi
[ ! -e "$work/called" ] || fail "a package tool was called: $(cat "$work/called")"

[ "$failures" -eq 0 ] && echo "install-deps: all checks passed"
exit $((failures > 0))

#!/usr/bin/env bash
# Runs the core and command-line tests (GoogleTest) of a build once more as an unprivileged
# user (TEST_USER, nobody by default), as a user without root would run them:
# files that root could write or remove whatever their mode are refused.
#
#   scripts/test-as-user.sh [BUILD]     (BUILD: build/ by default)
#
# The tests run from their build directory, which must be readable by that
# user (they name the program and the seed corpus by absolute path). When it
# is not (a clone under /root, say), the sources are copied to a temporary
# folder and the test programs are built there first.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(realpath "${1:-build}")
user=${TEST_USER:-nobody}
programs=(tests/core_tests tests/cli_tests tests/admin_tests)

if [ "$(id -u)" -ne 0 ]; then
  echo "test-as-user: already running as $(id -un), not root: the tests above ran unprivileged"
  exit 0
fi
uid=$(id -u "$user")
gid=$(id -g "$user")

# Runs a command as the test user, with a clean environment.
as_user() {
  env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$home" TMPDIR="$home" \
    setpriv --reuid="$uid" --regid="$gid" --clear-groups --inh-caps=-all -- "$@"
}

home=$(mktemp -d /tmp/vantrel-as-user.XXXXXX)
copy=""
cleanup() {
  rm -rf "$home"
  [ -z "$copy" ] || rm -rf "$copy"
}
trap cleanup EXIT
chown "$uid:$gid" "$home"
chmod 0700 "$home"

for p in "${programs[@]}"; do
  [ -x "$build/$p" ] || { echo "test-as-user: $build/$p is not built" >&2; exit 1; }
done
readable=yes
for p in "${programs[@]}"; do as_user test -x "$build/$p" || readable=no; done
as_user test -r "$src/fuzz/corpus/lisp" || readable=no
if [ $readable = no ]; then
  copy=$(mktemp -d /tmp/vantrel-as-user-src.XXXXXX)
  chmod 0755 "$copy"
  echo "test-as-user: $build is not readable by $user; building the tests in $copy"
  git ls-files -z | xargs -0 cp --parents -t "$copy"
  build=$copy/build
  cmake --preset dev -S "$copy" -B "$build" -DVANTREL_GUI=OFF > /dev/null
  cmake --build "$build" -j "$(nproc)" --target "${programs[@]##*/}" > /dev/null
fi

# GoogleTest's output without the lines of passing tests: skips with their
# reasons, failures and the summary remain.
quiet() { grep -v -e '^\[       OK \]' -e '^\[ RUN      \]' -e '^\[----------\]' -e '^$' || true; }

status=0
for p in "${programs[@]}"; do
  echo "== $p as $user (uid $uid)"
  (cd "$home" && as_user "$build/$p") 2>&1 | quiet
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done
exit $status

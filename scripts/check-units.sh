#!/usr/bin/env bash
# Checks the systemd units of packaging/systemd with `systemd-analyze verify`,
# offline: in a scratch root that holds the system's own units (for the
# targets they depend on), these units, and BUILD's vantrel-scan (build/ by
# default) where the package installs it, so that ExecStart's program is
# checked too. Each template is verified as an instance for /srv/cad and for a
# path that needs escaping. Any complaint fails the check; the manual page is
# checked by check-package.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

fail() { echo "check-units: $*" >&2; exit 1; }

command -v systemd-analyze > /dev/null || fail "no systemd-analyze (install the systemd package)"
[ -x "$build/src/cli/vantrel-scan" ] || fail "no $build/src/cli/vantrel-scan: build it first"
units=(packaging/systemd/*.service packaging/systemd/*.timer)

scratch=$(mktemp -d /tmp/vantrel-units.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/usr/bin" "$scratch/usr/lib/systemd"
cp -a /usr/lib/systemd/system "$scratch/usr/lib/systemd/"
cp "${units[@]}" "$scratch/usr/lib/systemd/system/"
cp "$build/src/cli/vantrel-scan" "$scratch/usr/bin/"

checked=0
for folder in /srv/cad "/srv/CAD drawings/2026"; do
  instance=$(systemd-escape --path "$folder")
  names=()
  for unit in "${units[@]}"; do
    names+=("$(basename "${unit/@./@$instance.}")")
  done
  out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --root="$scratch" --man=no "${names[@]}" 2>&1) \
    || fail "systemd-analyze verify ${names[*]} failed:
$out"
  [ -z "$out" ] || fail "systemd-analyze verify ${names[*]} complains:
$out"
  checked=$((checked + ${#names[@]}))
done

echo "check-units: ${#units[@]} units, $checked instances verified by systemd-analyze"

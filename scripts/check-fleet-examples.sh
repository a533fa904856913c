#!/usr/bin/env bash
# Checks the examples of docs/fleet.md: the Ansible playbook's syntax
# (ansible-playbook --syntax-check), and the jq one-liner of docs/fleet.md run
# on the JSON lines of two hosts' scans made by BUILD's vantrel-scan (build/
# by default), against the same table read with Python's json module and the
# SHA-256 of a file taken before it was deleted.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
scan=$build/src/cli/vantrel-scan

fail() { echo "check-fleet-examples: $*" >&2; exit 1; }

[ -x "$scan" ] || fail "no $scan: build it first"
for tool in jq python3 ansible-playbook; do
  command -v $tool > /dev/null || fail "no $tool (scripts/install-deps.sh installs it)"
done

out=$(ANSIBLE_LOCALHOST_WARNING=false ansible-playbook --syntax-check -i localhost, \
  docs/examples/vantrel-fleet.yml 2>&1) || fail "ansible-playbook --syntax-check rejects the playbook:
$out"

[ "$(grep -c '^jq -r ' docs/fleet.md)" = 1 ] || fail "docs/fleet.md should hold one line beginning 'jq -r '"
one_liner=$(grep '^jq -r ' docs/fleet.md)

scratch=$(mktemp -d /tmp/vantrel-fleet.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/results"
# Two hosts, the second with a virus file whose name is not UTF-8 (its path
# comes as base64 bytes).
for host in cad-fs01 cad-ws07; do
  tree=$scratch/$host
  scripts/make-demo-tree.sh "$tree" > /dev/null
  [ $host = cad-ws07 ] && cp "$tree/Support/acadapp.fas" "$tree/Support/"$'old\xff.fas'
  sha=$(sha256sum "$tree/Support/acadapp.fas" | cut -d' ' -f1)
  status=0
  "$scan" --json --only-actions --quiet --log "$scratch/results/$host.jsonl" "$tree" || status=$?
  [ $status = 1 ] || fail "the scan of $host ended with status $status, not 1"
done

table=$(cd "$scratch" && eval "$one_liner") || fail "the one-liner failed: $one_liner"
expected=$(cd "$scratch" && python3 - results/*.jsonl << 'PY'
import json, os, sys
for name in sys.argv[1:]:
    host = os.path.basename(name)[: -len(".jsonl")]
    for line in open(name, encoding="utf-8"):
        e = json.loads(line)
        if e["type"] != "action" or e["action"] == "checking":
            continue
        path = e["path"]["text"] if "text" in e["path"] else "base64:" + e["path"]["bytes"]
        rule = e["reason"]["rule"] if e["reason"] else "-"
        print("\t".join([host, path, e["action"], rule, e["sha256"] or "-"]))
PY
)
[ "$table" = "$expected" ] || fail "the one-liner's table:
$table
is not the table of the JSON lines:
$expected"
rows=$(grep -c . <<< "$table")
[ "$rows" = 11 ] || fail "$rows rows, expected 5 for cad-fs01 and 6 for cad-ws07:
$table"
grep -qxF "cad-fs01	$scratch/cad-fs01/Support/acadapp.fas	deleted	builtin	$sha" <<< "$table" \
  || fail "no row for the deleted acadapp.fas with its SHA-256 $sha:
$table"
grep -q "^cad-ws07	base64:[A-Za-z0-9+/=]*	deleted	builtin	$sha\$" <<< "$table" \
  || fail "no row for the file whose name is not UTF-8:
$table"

echo "check-fleet-examples: the playbook's syntax, and the jq table of two hosts ($rows rows) all good"

#!/usr/bin/env bash
# Watch mode under a burst: 100,000 files created in one minute in a watched
# tree, then one virus file; prints how long that last file waited to be
# checked and the scanner's peak memory, beside a watch that sees one file
# only (the baseline, same run). Goal: memory stays bounded (the burst's peak
# a small multiple of the baseline's) and the last file is checked within
# seconds. As root the default is fanotify; --method inotify asks for inotify.
#
#   bench/watch.sh [--files N] [--seconds S] [--method inotify|best]
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-bench
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DVANTREL_GUI=OFF -DVANTREL_TESTS=OFF > /dev/null
cmake --build $build -j 2 --target vantrel-scan > /dev/null
python3 bench/watch.py $build/src/cli/vantrel-scan "$@"

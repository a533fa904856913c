#!/usr/bin/env python3
"""Drives vantrel-scan --watch through a burst of file creations and reports
the scanner's peak memory and how long the last file created waited to be
checked, beside the same figures for a watch that sees one file only (the
baseline, same run).

  bench/watch.py SCAN [--files N] [--seconds S] [--folders F] [--method inotify|best]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

VIRUS = b"\r\n FAS4-FI" + b"x" * (4421 - 10)  # a known virus file: deleted when checked


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run(scan, files, seconds, folders, method):
    root = tempfile.mkdtemp(prefix="vantrel-watch-bench.")
    try:
        for f in range(folders):
            os.mkdir(os.path.join(root, f"d{f}"))
        env = dict(os.environ)
        if method == "inotify":
            env["VANTREL_WATCH_METHOD"] = "inotify"
        proc = subprocess.Popen([scan, "--watch", "-i", root], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env)
        last = os.path.join(root, "d0", "last.fas")
        seen = threading.Event()
        lines = [0]

        def read():
            for line in proc.stdout:
                lines[0] += 1
                if line.rstrip(b"\n").endswith(last.encode()):
                    seen.set()
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        # The first scan is over and the watch runs once a virus file put in is gone.
        probe = os.path.join(root, "probe.fas")
        time.sleep(0.5)
        with open(probe, "wb") as out:
            out.write(VIRUS)
        deadline = time.time() + 30
        while os.path.exists(probe) and time.time() < deadline:
            time.sleep(0.01)
        idle_peak = peak_kib(proc.pid)

        # The burst: `files` clean sources created at an even rate over `seconds`.
        start = time.time()
        for i in range(files):
            with open(os.path.join(root, f"d{i % folders}", f"f{i}.lsp"), "wb") as out:
                out.write(b"(princ)\n")
            ahead = start + seconds * (i + 1) / files - time.time()
            if ahead > 0:
                time.sleep(ahead)
        burst = time.time() - start
        with open(last, "wb") as out:
            out.write(VIRUS)
        closed = time.time()
        seen.wait(600)
        waited = time.time() - closed
        peak = peak_kib(proc.pid)
        proc.send_signal(signal.SIGINT)
        proc.wait(60)
        err = proc.stderr.read().decode(errors="replace")
        method_used = "fanotify" if "watching with fanotify" in err else "inotify"
        rescans = err.count("scanned again")
        return dict(method=method_used, burst=burst, waited=waited, peak=peak, idle_peak=idle_peak,
                    rescans=rescans, exit=proc.returncode, checked=seen.is_set())
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("scan")
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--folders", type=int, default=100)
    parser.add_argument("--method", choices=["inotify", "best"], default="best")
    args = parser.parse_args()

    base = run(args.scan, 0, 0, args.folders, args.method)
    burst = run(args.scan, args.files, args.seconds, args.folders, args.method)
    print(f"method: {burst['method']}")
    print(f"baseline (one file, idle watch): waited {base['waited'] * 1000:.0f} ms, peak memory {base['peak']} KiB")
    print(f"burst of {args.files} creations in {burst['burst']:.1f} s across {args.folders} folders: "
          f"last file waited {burst['waited'] * 1000:.0f} ms, peak memory {burst['peak']} KiB "
          f"(idle {burst['idle_peak']} KiB), folders scanned again {burst['rescans']}, "
          f"exit {burst['exit']}, last file checked: {burst['checked']}")
    print(f"peak memory, burst / baseline: {burst['peak'] / max(base['peak'], 1):.2f}")
    return 0 if burst["checked"] else 1


if __name__ == "__main__":
    sys.exit(main())

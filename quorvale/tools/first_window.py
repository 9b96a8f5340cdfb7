#!/usr/bin/env python3
"""Time to the first mapped window and RSS at the splash, next to a trivial Qt Widgets window.

Runs Xvfb once (-noreset) and each program N times (default 5), alternating, each with a fresh
HOME; prints the medians and the ratios.
  quorvale/tools/first_window.py BUILD_DIR [--runs N]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-rel"
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 5
    probe = os.path.join(build, "quorvale", "quorvale-first-window")
    display = ":%d" % (90 + os.getpid() % 50)
    xvfb = subprocess.Popen(["Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        results = {"trivial": [], "frame": []}
        for _ in range(runs):
            for kind in ("trivial", "frame"):
                home = tempfile.mkdtemp(prefix="qv-first-window-")
                env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": display,
                       "QT_QPA_PLATFORM": "xcb", "XDG_RUNTIME_DIR": home}
                args = [probe] + (["--trivial"] if kind == "trivial" else [])
                start = time.time_ns()
                out = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60).stdout
                shutil.rmtree(home, ignore_errors=True)
                fields = dict(part.split("=") for part in out.split())
                results[kind].append(((int(fields["mapped_ns"]) - start) / 1e6, int(fields["rss_kib"]) / 1024))
        for kind, rows in results.items():
            print("%-8s time to mapped window: median %.1f ms (runs: %s); RSS at first frame: median %.1f MiB" % (
                kind, statistics.median(r[0] for r in rows), ", ".join("%.1f" % r[0] for r in rows),
                statistics.median(r[1] for r in rows)))
        t = statistics.median(r[0] for r in results["frame"]) / statistics.median(r[0] for r in results["trivial"])
        print("frame / trivial time: %.2fx" % t)
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Time to the first mapped window and RSS at the splash, next to a bare Qt Widgets window built
apart from the application (quorvale-bare-window: the floor) and the same window inside the
application's program (--trivial: what loading the application's libraries adds).

Runs Xvfb once (-noreset) and each program N times (default 5), alternating, each with a fresh
HOME; prints the medians and the ratios.
  quorvale/tools/first_window.py BUILD_DIR [--runs N] [--keyring]

--keyring: the whole measure runs on a bus of its own with a private, unlocked gnome-keyring
holding a value under each preference start-up reads (dbus-run-session, with-private-keyring.sh).
Besides the frame without reads (today's start) it then runs the frame after those reads, one
after another ("prefs") and all started together ("together"), in the same run.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-rel"
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 5
    keyring = "--keyring" in sys.argv
    if keyring and not os.environ.get("QV_FIRST_WINDOW_BUS"):
        # Again, inside a session bus of its own with the private keyring on it.
        env = dict(os.environ, QV_FIRST_WINDOW_BUS="1")
        sys.exit(subprocess.call(["dbus-run-session", "--", "sh", os.path.join(ROOT, "scripts", "with-private-keyring.sh"),
                                  sys.executable] + sys.argv, env=env))
    probe = os.path.join(build, "quorvale", "quorvale-first-window")
    bare = os.path.join(build, "quorvale", "quorvale-bare-window")
    display = ":%d" % (90 + os.getpid() % 50)
    xvfb = subprocess.Popen(["Xvfb", display, "-noreset", "-nolisten", "tcp", "-screen", "0", "1920x1080x24"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    kinds = {"bare": [bare], "trivial": [probe, "--trivial"], "frame": [probe]}
    if keyring:
        kinds["prefs"] = [probe, "--prefs"]
        kinds["together"] = [probe, "--prefs-together"]
    try:
        time.sleep(1.0)

        def env_for(home):
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": display,
                   "QT_QPA_PLATFORM": "xcb", "XDG_RUNTIME_DIR": home}
            if keyring:
                env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
            return env

        if keyring:
            home = tempfile.mkdtemp(prefix="qv-first-window-")
            subprocess.run([probe, "--seed"], env=env_for(home), check=True, timeout=60)
            shutil.rmtree(home, ignore_errors=True)
        results = {kind: [] for kind in kinds}
        for _ in range(runs):
            for kind, command in kinds.items():
                home = tempfile.mkdtemp(prefix="qv-first-window-")
                start = time.time_ns()
                done = subprocess.run(command, env=env_for(home), capture_output=True, text=True, timeout=60)
                shutil.rmtree(home, ignore_errors=True)
                if done.returncode != 0:
                    sys.exit("%s failed: %s" % (kind, done.stderr.strip()))
                fields = dict(part.split("=") for part in done.stdout.split())
                results[kind].append(((int(fields["mapped_ns"]) - start) / 1e6, int(fields["rss_kib"]) / 1024))
        for kind, rows in results.items():
            print("%-8s time to mapped window: median %.1f ms (runs: %s); RSS at first frame: median %.1f MiB" % (
                kind, statistics.median(r[0] for r in rows), ", ".join("%.1f" % r[0] for r in rows),
                statistics.median(r[1] for r in rows)))
        median = {kind: statistics.median(r[0] for r in rows) for kind, rows in results.items()}
        print("frame / bare time: %.2fx; trivial / bare time: %.2fx" % (
            median["frame"] / median["bare"], median["trivial"] / median["bare"]))
        for kind in ("prefs", "together"):
            if kind in median:
                print("%s / frame time: %.2fx" % (kind, median[kind] / median["frame"]))
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Launch of the program with a stored session, to a painted chat list: for each seed of the test
server (demo, many-rooms) it signs in once with real X input, then starts the program N times
(default 5), each start beside one of a bare Qt Widgets window built apart from the application
(quorvale-bare-window), alternating, and prints the medians, the ratios to the bare window and
the resident memory (now and at its peak) once the server's list shows, beside the bare
window's once it shows. The program's screen
probe stamps the first paint of the list with any rows (listPaintedNs: rooms kept from the last
session count) and the first paint of the list the server gave (serverListPaintedNs: for a
large account the whole list), so no timing rests on the polling here.

    measure_launch.py BUILD_DIR [--runs N] [--seeds demo,many-rooms]

Run it with a display and a Secret Service (scripts/measure-launch.sh sets both up) on a tree
built with tests (the probe) and, for figures worth keeping, optimised.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_program import Driver, Failure, Program, log, probe_arguments, start_server, stop_all, xdotool  # noqa: E402


def rss_mib(pid, field="VmRSS:"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1]) / 1024
    return float("nan")


def server_painted(snap):
    """Both stamps once the server's list has painted, and the UI thread's processor time (ns)."""
    if "serverListPaintedNs" not in snap:
        return None
    return (int(snap["listPaintedNs"]), int(snap["serverListPaintedNs"]),
            int(snap.get("serverListPaintedCpuNs", 0)))


def sign_in_and_wait(d, email, password, size=None):
    """Signs in on the program's main window (first sized to `size`, if given) and waits for the
    server's painted chat list."""
    window = d.wait("the main window", lambda s: next(
        (w for w in s["windows"] if w.get("class", "").endswith("MainWindow")), None), limit=60)
    if size:
        xdotool("windowsize", "--sync", int(window["winId"]), *size)
    xdotool("windowfocus", "--sync", int(window["winId"]))
    d.click(d.one("the sign-in screen's e-mail field", name="authEmailField", limit=60))
    d.type(email)
    d.click(d.one("the password field", name="authPasswordField"))
    d.type(password)
    d.key("Return")
    d.wait("the painted chat list after signing in", server_painted, limit=120)


def sign_in(build, base, home, email, password):
    """Signs in once, so later starts find a stored session."""
    program = Program(build, base, home)
    try:
        sign_in_and_wait(Driver(program), email, password)
    finally:
        program.stop()


def launch(build, base, home):
    """One start with the stored session: ms to the first painted rows and to the painted list of
    the server, RSS and peak RSS (MiB) once that shows, and the UI thread's processor ms by then."""
    start = time.time_ns()
    program = Program(build, base, home)
    try:
        first, full, cpu = Driver(program).wait("the server's painted chat list", server_painted, limit=120)
        rss = rss_mib(program.process.pid)
        peak = rss_mib(program.process.pid, "VmHWM:")
        if widgets_named(program.snapshot(), "authEmailField"):
            raise Failure("the program asked to sign in: no stored session")
        return (first - start) / 1e6, (full - start) / 1e6, rss, peak, cpu / 1e6
    finally:
        program.stop()


def widgets_named(snap, name):
    return [w for w in snap["widgets"] if w.get("name") == name]


def trivial(build):
    home = tempfile.mkdtemp(prefix="qv-trivial-")
    try:
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="xcb")
        start = time.time_ns()
        out = subprocess.run([os.path.join(build, "quorvale", "quorvale-bare-window")],
                             env=env, capture_output=True, text=True, timeout=60, check=True).stdout
        fields = dict(part.split("=") for part in out.split())
        return ((int(fields["mapped_ns"]) - start) / 1e6, int(fields["rss_kib"]) / 1024,
                int(fields.get("cpu_ns", 0)) / 1e6)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def measure(build, seed, runs):
    home = tempfile.mkdtemp(prefix=f"quorvale-launch-{seed}.")
    server = None
    try:
        server, base, accounts = start_server(build, home, seed)
        email, password = accounts[0]
        log(f"{seed}: test server at {base}; signing in as {email} once")
        sign_in(build, base, home, email, password)
        floor, floor_rss, firsts, times, rss, peaks, cpus, floor_cpus = [], [], [], [], [], [], [], []
        for i in range(runs):
            bare_ms, bare_mib, bare_cpu = trivial(build)
            floor.append(bare_ms)
            floor_rss.append(bare_mib)
            floor_cpus.append(bare_cpu)
            first, ms, mib, peak, cpu = launch(build, base, home)
            firsts.append(first)
            times.append(ms)
            rss.append(mib)
            peaks.append(peak)
            cpus.append(cpu)
            log(f"{seed}: run {i + 1}: first rows painted at {first:.1f} ms, the server's list at "
                f"{ms:.1f} ms (UI thread {cpu:.1f} ms), RSS {mib:.1f} MiB (peak {peak:.1f}); bare "
                f"window {bare_ms:.1f} ms (UI thread {bare_cpu:.1f} ms), RSS {bare_mib:.1f} MiB")
        return floor, floor_rss, firsts, times, rss, peaks, cpus, floor_cpus
    finally:
        stop_all(None, server, home)


def main():
    given = probe_arguments(__doc__, 5)
    if given is None:
        return 2
    build, runs, seeds = given
    results = {}
    try:
        for seed in seeds:
            results[seed] = measure(build, seed, runs)
    except (Failure, subprocess.SubprocessError, OSError) as e:
        print(f"measure-launch: FAILED: {e}", file=sys.stderr)
        return 1
    for seed, (floor, floor_rss, firsts, times, rss, peaks, cpus, floor_cpus) in results.items():
        t, f = statistics.median(times), statistics.median(floor)
        first = statistics.median(firsts)
        print(f"{seed:<10} launch to the server's painted chat list: median {t:.1f} ms "
              f"(runs: {', '.join(f'{x:.1f}' for x in times)}); first rows: median {first:.1f} ms; "
              f"bare Qt Widgets window: median {f:.1f} ms; ratios {t / f:.2f}x (first rows "
              f"{first / f:.2f}x); RSS with the list shown: median {statistics.median(rss):.1f} MiB, "
              f"peak {statistics.median(peaks):.1f} MiB; bare window's RSS: median "
              f"{statistics.median(floor_rss):.1f} MiB")
        cpu, floor_cpu = statistics.median(cpus), statistics.median(floor_cpus)
        if cpu and floor_cpu:
            print(f"{seed:<10} UI thread's processor time to the server's painted list: median "
                  f"{cpu:.1f} ms; bare window's to its first expose: median {floor_cpu:.1f} ms; "
                  f"ratio {cpu / floor_cpu:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The UI thread's processor time per incoming message, on the demo account and on the large one
(many-rooms): for each seed it signs in with real X input, waits for the server's painted chat
list and lets it settle, then a second demo user of the test server posts 50 lines into one room
of the signed-in user, 0.3 s apart; the UI thread's utime+stime (/proc/PID/task/PID/stat) is read
before the burst and after it plus a 2 s settle. It prints, per run, ms per message for each seed
(and the idle rate over a quiet window before the burst, for scale) and the ratio many-rooms /
demo. Seeds alternate within each run.

    measure_burst.py BUILD_DIR [--runs N]

Run it like scripts/measure-launch.sh runs measure_launch.py, e.g.
    xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- \
      sh scripts/with-private-keyring.sh python3 tests/e2e/measure_burst.py build-rel --runs 3
on a tree built with tests (the probe) and, for figures worth keeping, optimised.
"""
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_program import Driver, Failure, Program, log, post_as, probe_arguments, start_server, stop_all, widgets  # noqa: E402
from measure_launch import sign_in_and_wait  # noqa: E402

ROOM = "Harbour project"  # a group of the first demo user that the second one is in too
MESSAGES = 50
GAP_S = 0.3
SETTLE_S = 2.0
IDLE_S = 5.0
TICK_MS = 1000 / os.sysconf("SC_CLK_TCK")


def ui_thread_cpu_ms(pid):
    """utime + stime of the main (UI) thread, whose thread id is the process id."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the command's closing parenthesis field 3 (state) comes first: utime is 14, stime 15.
    return (int(fields[11]) + int(fields[12])) * TICK_MS


def burst(build, seed):
    """ms of UI-thread processor time per message, and the idle rate (ms per s) before it."""
    home = tempfile.mkdtemp(prefix=f"quorvale-burst-{seed}.")
    server = program = None
    try:
        server, base, accounts = start_server(build, home, seed)
        (email, password), (second_email, _) = accounts[0], accounts[1]
        program = Program(build, base, home)
        pid = program.process.pid
        d = Driver(program)
        sign_in_and_wait(d, email, password)
        time.sleep(3)  # the first screen's late work (avatars, previews) settles
        idle_start = ui_thread_cpu_ms(pid)
        time.sleep(IDLE_S)
        idle = (ui_thread_cpu_ms(pid) - idle_start) / IDLE_S

        stamp = int(time.time())
        before = ui_thread_cpu_ms(pid)
        for i in range(MESSAGES):
            post_as(base, second_email, ROOM, f"Burst line {i + 1} of {stamp}")
            time.sleep(GAP_S)
        time.sleep(SETTLE_S)
        spent = ui_thread_cpu_ms(pid) - before

        # Only after the reading (a snapshot is work for the UI thread too): the room leads the
        # list, and opened, it shows the last line.
        top = d.wait(f"\"{ROOM}\" at the top of the chat list", lambda s: next(
            (w for w in widgets(s, view="chatRows", text=ROOM) if w["row"] == 0), None), limit=10)
        d.click(top)
        last = f"Burst line {MESSAGES} of {stamp}"
        d.wait(f"the last line (\"{last}\") in the open chat", lambda s: next(
            (w for w in s["widgets"] if w.get("text") == last and w.get("class") != "row"), None), limit=15)
        return spent / MESSAGES, idle
    finally:
        stop_all(program, server, home)


def main():
    given = probe_arguments(__doc__, 3)
    if given is None:
        return 2
    build, runs, seeds = given
    per_seed = {seed: [] for seed in seeds}
    try:
        for run in range(runs):
            order = seeds if run % 2 == 0 else list(reversed(seeds))
            got = {}
            for seed in order:
                got[seed] = burst(build, seed)
                log(f"{seed}: run {run + 1}: {got[seed][0]:.1f} ms of UI-thread processor time per "
                    f"message (idle before it: {got[seed][1]:.1f} ms/s)")
            for seed in seeds:
                per_seed[seed].append(got[seed][0])
            with open("/proc/loadavg") as f:
                load = " ".join(f.read().split()[:3])
            print(f"run {run + 1}: demo {got['demo'][0]:.1f} ms/message, many-rooms "
                  f"{got['many-rooms'][0]:.1f} ms/message, ratio "
                  f"{got['many-rooms'][0] / got['demo'][0]:.2f}x (load {load})", flush=True)
    except (Failure, OSError) as e:
        print(f"measure-burst: FAILED: {e}", file=sys.stderr)
        return 1
    demo, many = statistics.median(per_seed["demo"]), statistics.median(per_seed["many-rooms"])
    print(f"medians of {runs}: demo {demo:.1f} ms/message, many-rooms {many:.1f} ms/message, "
          f"ratio {many / demo:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())

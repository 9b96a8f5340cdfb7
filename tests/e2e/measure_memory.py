#!/usr/bin/env python3
"""Resident memory of a session on a large account, driven with real X input: on a wide window
(1400x960) it signs in, opens three chats from the chat list and scrolls the list to its end
(End until the last row stays), and prints the RSS and peak RSS after each step.

    measure_memory.py BUILD_DIR [--seed many-rooms]

Run it like measure_launch.py, e.g.
    xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- \
      sh scripts/with-private-keyring.sh python3 tests/e2e/measure_memory.py build-rel
on a tree built with tests (the probe) and, for figures worth keeping, optimised.
"""
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from drive_program import Driver, Failure, Program, log, start_server, stop_all, widgets  # noqa: E402
from measure_launch import rss_mib, sign_in_and_wait  # noqa: E402


def titles(snap):
    return [w.get("text") for w in widgets(snap, name="chatTitle")]


FOLDER = "Quorvale"


def open_a_chat(d, program, tried):
    """Clicks rows not tried yet until one opens a chat; its text. The seeds' folder row is
    passed over: it would open the folder, and the scroll is meant for the whole list."""
    for _ in range(10):
        row = next((w for w in widgets(program.snapshot(), view="chatRows") if w["text"] not in tried and w["text"] != FOLDER), None)
        if row is None:
            break
        tried.add(row["text"])
        before = titles(program.snapshot())
        d.click(row)
        try:
            d.wait(f"the chat of the row \"{row['text']}\"", lambda s: titles(s) not in ([], before), limit=8)
            return row["text"]
        except Failure:
            log(f"the row \"{row['text']}\" opened no chat")
    raise Failure("no row of the chat list opened a chat")


def scroll_to_end(d, program):
    """End on the focused list until the last row stays (rooms past the first walk page in)."""
    last = None
    for _ in range(30):
        rows_view = widgets(program.snapshot(), name="chatRows")[0]
        if not rows_view.get("focus"):
            d.click(widgets(program.snapshot(), view="chatRows")[0])
        d.key("End")
        time.sleep(1.5)
        rows = widgets(program.snapshot(), view="chatRows")
        end = (rows[-1]["row"], rows[-1]["text"]) if rows else None
        if end is not None and end == last:
            return end
        last = end
    raise Failure(f"the chat list's end kept moving; last seen {last}")


def run(build, seed):
    home = tempfile.mkdtemp(prefix=f"quorvale-memory-{seed}.")
    server = program = None
    try:
        server, base, accounts = start_server(build, home, seed)
        email, password = accounts[0]
        program = Program(build, base, home)
        pid = program.process.pid

        def note(step):
            print(f"{seed}: {step}: RSS {rss_mib(pid):.1f} MiB, peak {rss_mib(pid, 'VmHWM:'):.1f} MiB",
                  flush=True)

        d = Driver(program)
        sign_in_and_wait(d, email, password, size=(1400, 960))
        time.sleep(2)  # let the first screen settle
        note("signed in, the list shown")
        tried = set()
        for i in range(3):
            room = open_a_chat(d, program, tried)
            time.sleep(2)
            note(f"chat {i + 1} (\"{room}\") open")
        row, text = scroll_to_end(d, program)
        time.sleep(2)
        note(f"the list scrolled to its end (row {row + 1}: \"{text}\")")
        return 0
    except (Failure, OSError) as e:
        print(f"measure-memory: FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        stop_all(program, server, home)


if __name__ == "__main__":
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(run(os.path.abspath(args[0]), args[args.index("--seed") + 1] if "--seed" in args else "many-rooms"))

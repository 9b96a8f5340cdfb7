#!/usr/bin/env python3
"""Drives the built program the way a person does, on an X server (Xvfb), with real X input
(xdotool), against the test server with its demo data: signs in, opens a chat, sends a line and
sees it, sees a line from the second demo user, reacts to it, narrows the window, goes back to
the list, widens it, switches to the White theme and back reading a settings row's colour,
switches to Russian and back reading the settings title and the filter pills, and signs
out. What is on screen is read from the program's screen probe
(QV_UI_PROBE, built into test trees): object names, classes, texts and places of the shown
widgets. Every wait is bounded and names what it waited for.

    drive_program.py BUILD_DIR

Run it with a display and a Secret Service (scripts/e2e.sh sets both up). QV_E2E_DUMP names a
file for the last screen read when a wait runs out.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

T0 = time.monotonic()
CYRILLIC = re.compile("[\u0400-\u04ff]")


class Failure(Exception):
    pass


def log(text):
    print(f"[e2e {time.monotonic() - T0:6.1f} s] {text}", flush=True)


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True, timeout=20)


class Program:
    def __init__(self, build, base_url, home):
        self.probe = os.path.join(home, "probe.sock")
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_STATE_HOME": os.path.join(home, "state"),
            "XDG_RUNTIME_DIR": os.path.join(home, "run"),
            "QV_SERVER_BASE_URL": base_url,
            "QV_UI_PROBE": self.probe,
            "QT_QPA_PLATFORM": "xcb",
            "LANG": "C.UTF-8",
            "ASAN_OPTIONS": "detect_leaks=0",
        })
        for name in ("LC_ALL", "LC_MESSAGES", "LANGUAGE"):
            env.pop(name, None)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.log_path = os.path.join(home, "program.log")
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen([os.path.join(build, "host", "quorvale")], env=env,
                                        stdout=self.log_file, stderr=subprocess.STDOUT)

    def snapshot(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.probe)
            s.sendall(b"tree\n")
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        return json.loads(b"".join(chunks))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=15)
        self.log_file.close()

    def tail(self, lines=400):
        with open(self.log_path, "rb") as f:
            return b"\n".join(f.read().splitlines()[-lines:]).decode("utf-8", "replace")


def widgets(snap, name=None, cls=None, text=None, contains=None, view=None):
    out = []
    for w in snap["widgets"]:
        if name is not None and w.get("name") != name:
            continue
        if cls is not None and not w.get("class", "").endswith(cls):
            continue
        if text is not None and w.get("text") != text:
            continue
        if contains is not None and contains not in w.get("text", ""):
            continue
        if view is not None and w.get("view") != view:
            continue
        if w["w"] <= 0 or w["h"] <= 0:
            continue
        out.append(w)
    return out


def inside(inner, outer):
    return (inner["x"] >= outer["x"] - 1 and inner["y"] >= outer["y"] - 1 and
            inner["x"] + inner["w"] <= outer["x"] + outer["w"] + 1 and
            inner["y"] + inner["h"] <= outer["y"] + outer["h"] + 1)


def centre(w):
    return w["x"] + w["w"] // 2, w["y"] + w["h"] // 2


class Driver:
    def __init__(self, program):
        self.program = program

    def wait(self, what, found, limit=30):
        """Polls the screen until found(snapshot) gives something, at most `limit` seconds."""
        log(f"waiting for {what}")
        deadline = time.monotonic() + limit
        last = None
        while True:
            if self.program.process.poll() is not None:
                raise Failure(f"the program ended (status {self.program.process.returncode}) "
                              f"while waiting for {what}")
            try:
                last = self.program.snapshot()
                result = found(last)
                if result:
                    return result
            except (OSError, ValueError):
                pass  # the probe is not listening yet
            if time.monotonic() > deadline:
                dump = os.environ.get("QV_E2E_DUMP")
                if dump and last:
                    with open(dump, "w") as f:
                        json.dump(last, f, ensure_ascii=False, indent=1)
                shown = sorted({w.get("name") or w.get("text", "")[:30] for w in (last or {"widgets": []})["widgets"]
                                if w.get("name") or w.get("text")})
                raise Failure(f"waited {limit} s for {what}; on screen: {shown[:80]}")
            time.sleep(0.1)

    def one(self, what, limit=30, **match):
        return self.wait(what, lambda s: (widgets(s, **match) or [None])[0], limit)

    def settled(self, what, limit=30, **match):
        """The widget once it stays in one place for half a second: a page that is still taking
        in what the server sends moves its rows, and a user waits for it too."""
        seen = {}

        def still(snap):
            w = (widgets(snap, **match) or [None])[0]
            if w is None:
                return None
            place = (w["x"], w["y"], w["w"], w["h"])
            now = time.monotonic()
            if seen.get("place") != place:
                seen.update(place=place, since=now)
                return None
            return w if now - seen["since"] >= 0.5 else None
        return self.wait(what, still, limit)

    def click(self, w, button=1):
        x, y = centre(w)
        # A synchronous move to where the pointer already is waits for motion that never
        # comes, so only move when it has somewhere to go.
        here = subprocess.run(["xdotool", "getmouselocation", "--shell"], check=True,
                              timeout=20, capture_output=True, text=True).stdout
        at = dict(line.split("=", 1) for line in here.split() if "=" in line)
        if (at.get("X"), at.get("Y")) != (str(x), str(y)):
            xdotool("mousemove", "--sync", x, y)
        xdotool("click", button)

    def type(self, text):
        xdotool("type", "--delay", 15, text)

    def key(self, *keys):
        xdotool("key", *keys)


def no_cyrillic(snap, where, skip_views=()):
    texts = [w.get("text", "") for w in snap["widgets"]
             if w.get("class") != "row" or w.get("view") not in skip_views]
    russian = [t for t in texts if CYRILLIC.search(t)]
    if russian:
        raise Failure(f"{where}: Russian texts under LANG=C.UTF-8: {russian[:5]}")


def probe_arguments(doc, runs):
    """A measuring probe's command line, BUILD_DIR [--runs N] [--seeds a,b]: (build, runs, seeds),
    or None once the usage is printed."""
    args = sys.argv[1:]
    if not args or args[0].startswith("-"):
        print(doc, file=sys.stderr)
        return None
    build = os.path.abspath(args[0])
    runs = int(args[args.index("--runs") + 1]) if "--runs" in args else runs
    seeds = args[args.index("--seeds") + 1].split(",") if "--seeds" in args else ["demo", "many-rooms"]
    return build, runs, seeds


def start_server(build, home, seed="demo"):
    log_path = os.path.join(home, "server.log")
    log_file = open(log_path, "w")
    process = subprocess.Popen(
        [os.path.join(build, "testserver", "quorvale-testserver"), "--port", "0", "--seed", seed,
         "--password-iterations", "1000"],
        stdout=subprocess.PIPE, stderr=log_file, text=True)
    lines = []
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            raise Failure("the test server ended before it was ready: " + open(log_path).read())
        lines.append(line.rstrip("\n"))
        if line.startswith("Stop with"):
            break
    else:
        raise Failure("the test server did not print its address within 60 s")
    base = lines[0].strip()
    accounts = []
    for line in lines:
        m = re.match(r"\s*e-mail:\s*(\S+)", line)
        if m:
            accounts.append([m.group(1), None])
        m = re.match(r"\s*password:\s*(\S+)", line)
        if m:
            accounts[-1][1] = m.group(1)
        m = re.match(r"\s+(\S+@\S+)\s+(\S+)\s*$", line)
        if m:
            accounts.append([m.group(1), m.group(2)])
    if len(accounts) < 2:
        raise Failure("no demo accounts in the server's output: " + "\n".join(lines))
    return process, base, accounts


def post_as(base, email, room, text):
    query = urllib.parse.urlencode({"email": email, "room": room, "text": text}, quote_via=urllib.parse.quote)
    with urllib.request.urlopen(f"{base}admin/post?{query}", timeout=10) as answer:
        if answer.status != 200:
            raise Failure(f"the server refused to post as {email}: {answer.status}")


def stop_all(program, server, home):
    """Stops the program and the server (killed when it does not end in 10 s), removes HOME."""
    if program:
        program.stop()
    if server:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
    shutil.rmtree(home, ignore_errors=True)


def run(build):
    home = tempfile.mkdtemp(prefix="quorvale-e2e.")
    server = program = None
    failures = []
    try:
        server, base, accounts = start_server(build, home)
        (email, password), (second_email, _) = accounts[0], accounts[1]
        log(f"test server at {base}; signing in as {email}")
        program = Program(build, base, home)
        d = Driver(program)

        window = d.wait("the main window", lambda s: next(
            (w for w in s["windows"] if w.get("class", "").endswith("MainWindow")), None), limit=60)
        wid = int(window["winId"])
        # Tall enough for the chat, the list and the group settings side by side.
        xdotool("windowsize", "--sync", wid, 1400, 960)
        xdotool("windowfocus", "--sync", wid)

        # Sign in.
        field = d.one("the sign-in screen's e-mail field", name="authEmailField", limit=60)
        no_cyrillic(program.snapshot(), "the sign-in screen")
        d.click(field)
        d.type(email)
        d.click(d.one("the password field", name="authPasswordField"))
        d.type(password)
        d.key("Return")

        # The chat list, in English.
        room = "Harbour project"
        rows = d.one("the chat list", name="chatRows", limit=60)
        no_cyrillic(program.snapshot(), "the chat list", skip_views=("chatRows",))

        # Keys alone: the list holds the keyboard from the start; Down and Enter open a chat,
        # Tab leaves the list for the chat's composer, Enter sends, Ctrl+W closes the chat.
        d.wait("the chat list holding the keyboard", lambda s: s.get("focus") == "chatRows")
        xdotool("windowfocus", "--sync", wid)
        d.key("Down")
        d.key("Return")
        d.one("a chat opened by keys", name="composer-field")
        for _ in range(40):
            if program.snapshot().get("focus") == "composer-field":
                break
            d.key("Tab")
        else:
            raise Failure("Tab never reached the open chat's composer")
        by_keys = f"Sent by keys alone {int(time.time())}"
        d.type(by_keys)
        d.key("Return")
        d.wait(f"the line \"{by_keys}\" in the feed", lambda s: widgets(s, text=by_keys))
        d.key("ctrl+w")
        d.wait("the chat closed by Ctrl+W", lambda s: not widgets(s, name="composer-field"))

        # Sections by keys alone: each chosen by Tab to its tab and Space opens with the
        # keyboard inside it, and the chat list holds it again once Chats is chosen.
        def tab_to(name):
            seen = []
            for _ in range(60):
                seen.append(program.snapshot().get("focus"))
                if seen[-1] == name:
                    return
                d.key("Tab")
            raise Failure(f"Tab never reached {name}: {seen}")
        for tab in ("navTab-2", "navTab-1"):
            tab_to(tab)
            d.key("space")
            d.wait(f"the section of {tab} holding the keyboard",
                   lambda s: s.get("focus") not in (None, "") and not str(s.get("focus")).startswith("navTab"))
            log(f"{tab} opened with the keyboard on {program.snapshot().get('focus')}")
            # Back by the bar's tab, or by the kebab's menu where the section has no bar.
            seen = []
            for _ in range(60):
                seen.append(program.snapshot().get("focus"))
                if seen[-1] in ("navTab-0", "glassNavKebab"):
                    break
                d.key("Tab")
            else:
                raise Failure(f"Tab never reached a way back to Chats: {seen}")
            d.key("space")
            if seen[-1] == "glassNavKebab":
                d.wait("the kebab's menu", lambda s: widgets(s, name="glassNavKebabMenu"))
                d.key("Down")
                d.key("Return")
            d.wait("the chat list holding the keyboard after Chats was chosen", lambda s: s.get("focus") == "chatRows")

        # Open the chat. The demo holds more chats than the list shows, so scroll to the row as
        # a user would; a new message moves its room to the top, so a click that opened another
        # chat is tried again.
        deadline = time.monotonic() + 60
        scrolled = False
        while True:
            if time.monotonic() > deadline:
                raise Failure(f"could not open \"{room}\" from the chat list")
            found = widgets(program.snapshot(), text=room, view="chatRows")
            if not found:
                d.click(rows, button=5)  # the wheel, downwards
                scrolled = True
                time.sleep(0.2)
                continue
            d.click(found[0])
            try:
                d.wait(f"\"{room}\" in the chat's header",
                       lambda s: any(room in w.get("text", "") for w in widgets(s, name="chatTitle")), limit=5)
                break
            except Failure:
                # Only a row that moved under the pointer excuses another chat opening.
                again = widgets(program.snapshot(), text=room, view="chatRows")
                if scrolled and again and again[0]["y"] == found[0]["y"]:
                    failures.append(f"a click on \"{room}\" in the scrolled list opened another chat")
                    log(f"FAILED: {failures[-1]}")
                continue
        # The feed opens at the first unread line (the demo leaves two unread), with the newer
        # one below it out of sight.
        d.wait("the open chat's first unread line", lambda s: widgets(
            s, text="Read it — two small remarks, I'll write them up.") or widgets(s, text="Great, waiting for them."))
        composer = d.one("the composer", name="composer-field")
        no_cyrillic(program.snapshot(), "the chat page")

        def in_feed(snap, text):
            """The line's text widget and whether it lies inside the feed's visible area."""
            feeds = widgets(snap, cls="FeedView")
            for label in snap["widgets"]:
                if label.get("text") == text and label.get("class") != "row" and not label.get("focus"):
                    shown = label["h"] > 0 and any(inside(label, feed) for feed in feeds)
                    return label, shown, feeds
            return None

        def seen(what, text):
            """Waits for the line in the feed; a line the feed shows out of sight is reported on
            its own (the feed follows new messages while it is at the bottom) and the run goes on."""
            label, visible, feeds = d.wait(f"{what} \"{text}\" in the feed", lambda s: in_feed(s, text))
            if not visible:
                try:
                    return d.wait(f"{what} in the feed's visible area",
                                  lambda s: (lambda r: r and r[1] and r[0])(in_feed(s, text)), limit=5)
                except Failure:
                    failures.append(f"the feed does not show new messages: {what} at y={label['y']} "
                                    f"h={label['h']}, feed {[(f['y'], f['h']) for f in feeds]}")
                    log(f"FAILED: {failures[-1]}")
                    return None
            return label

        # Send a line and see it.
        mine = f"Hello from the desk {int(time.time())}"
        d.click(composer)
        d.type(mine)
        d.key("Return")
        seen("the own line", mine)
        # The room now leads the chat list: scroll the list back to its top, where the later
        # steps look for the room.
        for _ in range(40):
            d.click(rows, button=4)

        # A line from the second demo user arrives while at the bottom.
        theirs = f"A line from the second user {int(time.time())}"
        post_as(base, second_email, room, theirs)
        target = seen("their line", theirs)
        if target is None:
            # React to the newest line in sight instead, so the rest still runs.
            def newest_in_sight(snap):
                feeds = widgets(snap, cls="FeedView")
                bodies = [w for w in snap["widgets"] if w.get("text") and w.get("class", "").endswith("RichTextPiece")
                          and any(inside(w, f) for f in feeds)]
                return max(bodies, key=lambda w: w["y"]) if bodies else None
            target = d.wait("a line in the feed's visible area", newest_in_sight)

        # React to it: the action sheet's first quick reaction.
        d.click(target, button=3)
        d.click(d.one("the message action sheet's first reaction", name="reaction:0"))
        d.one("the reaction under the message", name="reactionChips")

        # The title opens the group's settings (their texts are Russian in both languages);
        # Escape leaves them for the chat.
        try:
            # A message banner may lie over the header for a few seconds; a user waits for it.
            d.wait("no message banner over the header", lambda s: not widgets(s, name="kiv-message-banner"), limit=30)
            d.click(d.one("the chat's title", name="chatTitle"))
            d.one("the group settings page", name="groupSettingsTitle", limit=30)
            d.one("the group settings' participants entry", name="participants", limit=30)
            xdotool("windowfocus", "--sync", wid)
            d.key("Escape")
            d.wait("the chat after the group settings", lambda s: widgets(s, name="composer-field") and
                   not widgets(s, name="groupSettingsTitle"))
        except Failure as e:
            failures.append(f"group settings from the title: {e}")
            log(f"FAILED: group settings from the title: {e}")

        # Narrow the window: the chat fills it; going back shows the list; widening brings
        # the list beside the chat again. A failure here is reported on its own and the run
        # goes on from a wide window, so signing out is still checked.
        try:
            log("narrowing the window")
            xdotool("windowsize", "--sync", wid, 700, 720)
            d.wait("the narrow layout without the sidebar", lambda s: not widgets(s, name="chatsSidebar") and (
                widgets(s, name="composer-field") or widgets(s, text=room, view="chatRows")))
            # Escape, then Ctrl+W, each closes the full-screen chat back to the list.
            for key, what in (("Escape", "Escape"), ("ctrl+w", "Ctrl+W")):
                if not widgets(program.snapshot(), name="composer-field"):
                    # The narrow layout shows the list: the chat opens full screen from it.
                    d.click(d.one(f"\"{room}\" in the narrow list", text=room, view="chatRows"))
                    d.one("the chat full screen", name="composer-field")
                xdotool("windowfocus", "--sync", wid)
                d.key(key)
                d.wait(f"the chat list after going back ({what})",
                       lambda s: widgets(s, text=room, view="chatRows") and not widgets(s, name="composer-field"))
            log("widening the window")
            xdotool("windowsize", "--sync", wid, 1280, 720)
            d.wait("the list beside the workspace", lambda s: widgets(s, name="chatsSidebar") and
                   widgets(s, text=room, view="chatRows"))
        except Failure as e:
            failures.append(f"narrow, back, widen: {e}")
            log(f"FAILED: narrow, back, widen: {e}")
            xdotool("windowsize", "--sync", wid, 1280, 720)

        # Sign out from the profile section: its tab, or the entry of the navigation menu.
        nav = d.wait("the navigation (tabs or menu button)", lambda s: (
            widgets(s, name="navTab-3") or widgets(s, name="glassNavKebab") or [None])[0])
        d.click(nav)
        if nav.get("name") == "glassNavKebab":
            d.click(d.one("the profile entry of the navigation menu", cls="action", contains="Profile"))

        # White and back: the settings page's rows stay readable in both.
        def row_ink(snap):
            rows_ = widgets(snap, name="settingsRow-theme")
            titles = [w for w in widgets(snap, name="settingsRowTitle") if rows_ and inside(w, rows_[0])]
            return titles[0].get("ink") if titles else None

        def lightness(ink):
            r, g, b = (int(ink[i:i + 2], 16) for i in (3, 5, 7))
            return (max(r, g, b) + min(r, g, b)) / 510

        def choose_theme(card, light):
            d.click(d.settled("the theme row", name="settingsRow-theme"))
            d.click(d.one(f"the theme card {card}", name=f"themeCard_{card}"))
            d.click(d.one("the theme page's back arrow", name="backArrow"))
            ink = d.wait("a settings row's ink", row_ink)
            if (lightness(ink) < 0.5) != light:
                failures.append(f"after choosing {card} the settings rows are drawn in {ink}")
                log(f"FAILED: {failures[-1]}")

        try:
            choose_theme("paper", light=True)
            choose_theme("sunset", light=False)
        except Failure as e:
            failures.append(f"theme switch: {e}")
            log(f"FAILED: theme switch: {e}")

        # Russian and back: the settings page and the chat list's filter pills speak the chosen
        # language at once, without reopening anything.
        def choose_language(index, what):
            # The row may sit below the page's fold: the wheel brings it into the page.
            page = d.one("the settings page", name="settingsScroll")
            for _ in range(40):
                row = (widgets(program.snapshot(), name="settingsRow-language") or [None])[0]
                if row and inside(row, page):
                    break
                d.click(page, button=5)
                time.sleep(0.1)
            time.sleep(0.5)  # the wheel's scroll comes to rest
            # A click that landed while the page still moved opens nothing: the row once more.
            for attempt in range(3):
                d.click(d.one("the language row", name="settingsRow-language"))
                try:
                    d.click(d.one(f"the language choice {what}", limit=5, name=f"settingsChoice-{index}"))
                    return
                except Failure:
                    if attempt == 2:
                        raise

        def pill_texts(snap):
            strips = widgets(snap, name="filterPills")
            return [w.get("text", "") for w in widgets(snap, cls="KivPill") if strips and inside(w, strips[0])]

        def to_section(index, title):
            nav_ = d.wait("the navigation (tabs or menu button)", lambda s: (
                widgets(s, name=f"navTab-{index}") or widgets(s, name="glassNavKebab") or [None])[0])
            d.click(nav_)
            if nav_.get("name") == "glassNavKebab":
                d.click(d.one(f"the {title} entry of the navigation menu", cls="action", contains=title))

        try:
            choose_language(1, "Russian")
            title = d.wait("the settings title in Russian", lambda s: [
                w for w in widgets(s, name="settingsTitle") if w.get("text") == "Профиль и настройки"], limit=10)
            to_section(0, "Чаты")
            pills = d.wait("the filter pills in Russian", lambda s: "Все" in pill_texts(s) and pill_texts(s),
                           limit=10)
            log(f"in Russian: the settings title, pills {pills}")
        except Failure as e:
            failures.append(f"language switch: {e}")
            log(f"FAILED: language switch: {e}")
        finally:
            # English again for the rest of the run, from wherever the step stopped.
            if not widgets(program.snapshot(), name="settingsRow-language"):
                to_section(3, "Профиль")
            choose_language(2, "English")
            d.wait("the settings title in English", lambda s: [
                w for w in widgets(s, name="settingsTitle") if w.get("text") == "Profile and settings"], limit=10)

        # The settings page's last row: scroll down to it with the wheel, as a user would.
        scroll = d.one("the settings page", name="settingsScroll")
        for _ in range(40):
            d.click(scroll, button=5)
        d.click(d.one("the sign-out row", name="settingsRow-signOut"))
        # It asks first.
        d.click(d.one("the sign-out confirmation", cls="PushButton", text="Sign out"))
        d.one("the sign-in screen after signing out", name="authEmailField", limit=30)
        if failures:
            raise Failure("; ".join(failures))
        log("passed")
        return 0
    except (Failure, subprocess.SubprocessError, OSError) as e:
        for earlier in failures:
            if earlier not in str(e):
                print(f"e2e: FAILED earlier: {earlier}", file=sys.stderr)
        print(f"e2e: FAILED: {e}", file=sys.stderr)
        if program:
            print("---- the program's last output\n" + program.tail(), file=sys.stderr)
        return 1
    finally:
        stop_all(program, server, home)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(run(os.path.abspath(sys.argv[1])))

#!/usr/bin/env python3
"""The assembled client in a user's hands.

Starts the real zup with the real core in a fresh home under Xvfb with openbox, and drives it
with xdotool: pointer clicks and key presses reach it as input events of the display server,
the window manager maximises and resizes it. Where to click comes from the program's UI
probe (ZUP_UI_PROBE: the shown items with their places and texts); what happened is read
from the window, the program's settings file, its exit status and the network. Each step
leaves a screenshot in --out.

The run gets a network namespace of its own (loopback only), so the default mixed port 7890
and the peers of the test belong to it; where the machine refuses one the test is skipped.
"""

import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
MIXED_PORT = 7890
GEO_FILES = ("GEOIP.metadb", "GEOIP.dat", "GEOSITE.dat", "ASN.mmdb")


class Failure(Exception):
    pass


def log(*parts):
    print("userpath:", *parts, flush=True)


def in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def not_installed(what):
    """Something the test needs is not installed: a skip outside CI, a failure in CI (where
    scripts/install-deps must have brought it). Gives the exit status."""
    if in_ci():
        log("FAIL:", what, "(CI must have it: add its package to scripts/deps and run scripts/install-deps)")
        return 1
    log("SKIP:", what, "(scripts/install-deps installs it)")
    return SKIP


def wait_for(what, check, timeout=30.0, every=0.2):
    """Waits until check() gives something true and returns it; fails after the time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(every)


# ---------------------------------------------------------------------------------------
# The network namespace

def enter_own_network():
    """Re-runs this script in a network namespace of its own; returns only inside it."""
    if os.environ.get("ZUP_USERPATH_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    unshare = shutil.which("unshare")
    if unshare is None:
        sys.exit(not_installed("unshare is not installed (Debian package util-linux)"))
    env = dict(os.environ, ZUP_USERPATH_NETNS="1")
    args = [unshare, "-n"] if os.geteuid() == 0 else [unshare, "-r", "-n"]
    probe = subprocess.run(args + ["true"], capture_output=True)
    if probe.returncode != 0:
        log("SKIP: the machine refuses a network namespace:", probe.stderr.decode(errors="replace").strip())
        sys.exit(SKIP)
    sys.exit(subprocess.run(args + [sys.executable] + sys.argv, env=env).returncode)


# ---------------------------------------------------------------------------------------
# The desktop: Xvfb, openbox, screenshots

class Desktop:
    def __init__(self, work, out):
        self.work = work
        self.out = out
        self.procs = []
        self.display = None
        self.shots = 0

    def start(self):
        for tool in ("Xvfb", "openbox", "xdotool", "import"):
            if shutil.which(tool) is None:
                raise Failure(tool + " is missing (scripts/install-deps installs it)")
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                                 "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(self.work, "xvfb.log"), "w"))
        os.close(write)
        self.procs.append(xvfb)
        number = b""
        with os.fdopen(read, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise Failure("Xvfb did not start")
                number += c
        self.display = ":" + number.decode().strip()
        os.environ["DISPLAY"] = self.display
        wm = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                              stderr=open(os.path.join(self.work, "openbox.log"), "w"))
        self.procs.append(wm)
        # openbox sets _NET_SUPPORTING_WM_CHECK on the root window once it manages it.
        wait_for("openbox", lambda: "_NET_SUPPORTING_WM_CHECK" in self.xprop_root(), 20)
        log("desktop on", self.display)

    def xprop_root(self):
        r = subprocess.run(["xprop", "-root"], capture_output=True, text=True) if shutil.which("xprop") else None
        if r is None:
            # Without xprop: xdotool answers once the window manager has set up its desktops.
            r = subprocess.run(["xdotool", "get_num_desktops"], capture_output=True, text=True)
            return "_NET_SUPPORTING_WM_CHECK" if r.returncode == 0 and r.stdout.strip() not in ("", "0") else ""
        return r.stdout

    def shot(self, name):
        # Dialogs and pages fade in over up to 300 ms.
        time.sleep(0.8)
        self.shots += 1
        path = os.path.join(self.out, "%02d-%s.png" % (self.shots, name))
        subprocess.run(["import", "-window", "root", path], check=True, capture_output=True)
        log("screenshot", path)
        return path

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()


def mean_lightness(path, box=None):
    """The mean lightness (0..1) of a screenshot or of a box (x, y, w, h) of it."""
    convert = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
    args = [convert, path]
    if box:
        args += ["-crop", "%dx%d+%d+%d" % (box[2], box[3], box[0], box[1]), "+repage"]
    args += ["-colorspace", "Gray", "-format", "%[fx:mean]", "info:"]
    return float(subprocess.run(args, check=True, capture_output=True, text=True).stdout.strip())


# ---------------------------------------------------------------------------------------
# The program

class Zup:
    def __init__(self, t, name, args=(), program=None, env=None):
        self.t = t
        self.name = name
        self.probe = os.path.join(t.work, name + ".probe.json")
        if os.path.exists(self.probe):
            os.remove(self.probe)
        self.log_path = os.path.join(t.work, name + ".log")
        env = dict(env or t.env, ZUP_UI_PROBE=self.probe, DISPLAY=t.desktop.display)
        # The probe's times are on the same clock (CLOCK_MONOTONIC, in ms).
        self.launched = time.monotonic() * 1000
        self.proc = subprocess.Popen([program or t.zup] + list(args), env=env, stdout=open(self.log_path, "w"),
                                     stderr=subprocess.STDOUT, cwd=t.work)
        self.wid = None
        log("started", name, "pid", self.proc.pid)

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.proc.poll() is None

    def check_alive(self, step):
        if not self.alive():
            raise Failure("%s: zup ended (status %s) during %s; its output:\n%s" %
                          (self.name, self.proc.returncode, step, self.output()[-6000:]))

    def state(self):
        try:
            with open(self.probe) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def main_window(self):
        s = self.state()
        if not s or not s["windows"]:
            return None
        return s["windows"][0]

    def items(self):
        w = self.main_window()
        return w["items"] if w else []

    def find(self, name=None, text=None, title=None, contains=None, label=None):
        """The shown items with that object name and/or text; the top-most (drawn last) last."""
        found = []
        for item in self.items():
            if name is not None and item["name"] != name:
                continue
            if text is not None and item.get("text") != text:
                continue
            if title is not None and item.get("title") != title:
                continue
            if label is not None and item.get("label") != label:
                continue
            if contains is not None and contains not in (item.get("text") or "") + (item.get("title") or ""):
                continue
            found.append(item)
        return found

    def texts_inside(self, box):
        """The texts of the shown items that lie inside the item's box."""
        inside = []
        for item in self.items():
            cx, cy = item["x"] + item["w"] / 2, item["y"] + item["h"] / 2
            if box["x"] <= cx <= box["x"] + box["w"] and box["y"] <= cy <= box["y"] + box["h"] and item.get("text"):
                inside.append(item["text"])
        return inside

    def wait_item(self, what, timeout=30.0, **query):
        def check():
            self.check_alive("waiting for " + what)
            found = self.find(**query)
            return found[-1] if found else None
        return wait_for(what, check, timeout)

    def gone(self, what, timeout=20.0, **query):
        def check():
            self.check_alive("waiting for %s to go" % what)
            return not self.find(**query)
        wait_for(what + " to go", check, timeout)

    def window_id(self):
        if self.wid is None:
            def search():
                self.check_alive("waiting for its window")
                r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid)],
                                   capture_output=True, text=True)
                ids = [line for line in r.stdout.split() if line]
                return ids[-1] if ids else None
            self.wid = wait_for("the window of " + self.name, search, 60)
        return self.wid

    def click(self, item, dx=None, dy=None):
        x = item["x"] + (item["w"] / 2 if dx is None else dx)
        y = item["y"] + (item["h"] / 2 if dy is None else dy)
        wid = self.window_id()
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(int(x)), str(int(y))], check=True)
        time.sleep(0.15)
        subprocess.run(["xdotool", "click", "1"], check=True)
        time.sleep(0.3)

    def hover(self, item):
        wid = self.window_id()
        subprocess.run(["xdotool", "mousemove", "--window", wid, str(int(item["x"] + item["w"] / 2)),
                        str(int(item["y"] + item["h"] / 2))], check=True)

    def key(self, *keys):
        wid = self.window_id()
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
        for k in keys:
            subprocess.run(["xdotool", "key", "--clearmodifiers", k], check=True)
            time.sleep(0.2)

    def type_text(self, text):
        wid = self.window_id()
        subprocess.run(["xdotool", "windowactivate", "--sync", wid], capture_output=True)
        subprocess.run(["xdotool", "type", "--delay", "40", "--clearmodifiers", text], check=True)
        time.sleep(0.3)

    def fill(self, what, name, text):
        """Clicks the named field and types the text; when the field shows its text and it is not
        what was typed (keys sent before the field took focus on a loaded machine are lost),
        selects what is there and types it once more."""
        for attempt in range(2):
            self.click(self.wait_item(what, 30, name=name))
            if attempt:
                subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+a"], capture_output=True)
            self.type_text(text)
            # The probe's view of the field follows the keys with a delay: give it a moment.
            deadline = time.time() + 5
            while True:
                field = self.wait_item(what, 10, name=name)
                if "text" not in field or field["text"] == text:
                    return
                if time.time() > deadline:
                    break
                time.sleep(0.2)
        raise AssertionError("%s shows %r after typing %r twice" % (what, field.get("text"), text))

    def geometry(self):
        """The window's box on the screen (x, y, w, h)."""
        r = subprocess.run(["xdotool", "getwindowgeometry", "--shell", self.window_id()], capture_output=True,
                           text=True, check=True)
        g = dict(line.split("=", 1) for line in r.stdout.split() if "=" in line)
        return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def size(self):
        w = self.main_window()
        return (w["width"], w["height"]) if w else None

    def wait_exit(self, what, timeout=30.0):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure("%s: zup did not end after %s" % (self.name, what))

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------------------------------
# Peers on loopback

class Pages(http.server.BaseHTTPRequestHandler):
    profile = b""

    def do_GET(self):
        body = b"hello from the userpath page\n" if self.path == "/" else Pages.profile
        self.send_response(200)
        self.send_header("Content-Type", "text/plain" if self.path == "/" else "application/yaml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def start_pages():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Pages)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class FakePanel:
    """The project's fake service panel as a program (HTTPS on loopback under a CA of its own)
    with its demo account, support desk and dedicated machines: the account has an open support
    conversation, a running machine and one being set up."""

    def __init__(self, program, work):
        self.dir = os.path.join(work, "panel")
        os.makedirs(self.dir, exist_ok=True)
        self.proc = subprocess.Popen([program, "--dir", self.dir, "--demo", "--support", "--dedicated", "--ss-port", "9",
                                      "--ss-password", "unused"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(work, "panel.log"), "w"), text=True)
        found = {}
        deadline = time.monotonic() + 30
        while "ca" not in found:
            line = self.proc.stdout.readline()
            if not line or time.monotonic() > deadline:
                raise Failure("the fake panel did not start; its log:\n" +
                              open(os.path.join(work, "panel.log"), errors="replace").read()[-3000:])
            if "=" in line:
                key, value = line.strip().split("=", 1)
                found[key] = value
        self.email = found["email"]
        self.password = found["password"]
        self.origin = found["origin"].replace("127.0.0.1", "localhost")
        self.ca = found["ca"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def fetch_through(proxy_port, url, timeout=10):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": "http://127.0.0.1:%d" % proxy_port}))
    with opener.open(url, timeout=timeout) as r:
        return r.read()


def overlap(a, b):
    """Whether two item boxes share some area."""
    return (min(a["x"] + a["w"], b["x"] + b["w"]) > max(a["x"], b["x"]) and
            min(a["y"] + a["h"], b["y"] + b["h"]) > max(a["y"], b["y"]))


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


# ---------------------------------------------------------------------------------------
# The steps

class UserPath:
    def __init__(self, args):
        self.zup = os.path.abspath(args.zup)
        self.fake_panel = os.path.abspath(args.fake_panel)
        self.core = os.path.abspath(args.core)
        # The geo databases the build puts beside the program, which a first start copies.
        self.assets = os.path.join(os.path.dirname(self.zup), "assets", "data")
        self.out = os.path.abspath(args.out)
        self.work = os.path.abspath(args.work)
        shutil.rmtree(self.work, ignore_errors=True)
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.work)
        os.makedirs(self.out)
        # A short home: the link socket's path must stay under the 108 bytes of a socket name.
        self.home = tempfile.mkdtemp(prefix="zup-userpath-")
        self.desktop = Desktop(self.work, self.out)
        self.env = self.fresh_env(self.home)
        self.running = []
        self.pages = None

    def fresh_env(self, home):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "DBUS_", "QT_", "ZUP_UI"))}
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"), ZUP_CORE_PATH=self.core, QT_QPA_PLATFORM="xcb",
                   QSG_RHI_BACKEND="opengl", LIBGL_ALWAYS_SOFTWARE="1", LANG="C.UTF-8", LC_ALL="C.UTF-8")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        # The sanitizer's leak check would turn the GL driver's kept allocations into status 1.
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        return env

    def launch(self, name, args=()):
        z = Zup(self, name, args)
        self.running.append(z)
        return z

    def preferences(self):
        found = []
        for root, _, files in os.walk(self.home):
            found += [os.path.join(root, f) for f in files if f == "shared_preferences.json"]
        if not found:
            return None
        try:
            with open(found[0]) as f:
                return json.load(f)
        except ValueError:
            return None

    def setting(self, *path):
        prefs = self.preferences()
        if prefs is None:
            return None
        # The store keeps the settings record as JSON text under one key.
        for value in prefs.values():
            record = value
            if isinstance(value, str):
                try:
                    record = json.loads(value)
                except ValueError:
                    continue
            if not isinstance(record, dict):
                continue
            node = record
            for key in path:
                if not isinstance(node, dict) or key not in node:
                    node = None
                    break
                node = node[key]
            if node is not None:
                return node
        return None

    def window_drawn(self, z):
        path = os.path.join(self.work, "probe-frame.png")
        subprocess.run(["import", "-window", "root", path], check=True, capture_output=True)
        return mean_lightness(path, z.geometry()) > 0.03

    # -- steps --------------------------------------------------------------------------

    def first_start(self):
        z = self.launch("first")
        z.wait_item("the shell", 90, name="home")
        # The first frame on the screen: the window's box is no longer blank.
        wait_for("the first frame on the screen", lambda: self.window_drawn(z), 60, 0.5)
        self.desktop.shot("first-frame")
        # The sign-in reminder of every start comes after the start-up.
        later = z.wait_item("the sign-in reminder", 60, name="later")
        sign_in = z.find(name="signIn")[-1]
        self.desktop.shot("sign-in-reminder")
        # Two presses of Tab: the keyboard's focus stays on one of the reminder's buttons,
        # which shows its ring.
        for n in (1, 2):
            z.key("Tab")
            focused = wait_for("a focused reminder button after tab %d" % n,
                               lambda: [i for i in z.find(name="signIn") + z.find(name="later") if i.get("visualFocus")])
        self.desktop.shot("sign-in-reminder-tab2")
        z.click(later)
        z.gone("the sign-in reminder", name="later")
        z.wait_item("the dashboard", 30, name="dashboardPage")
        z.wait_item("the start button", 30, name="startButton")
        # The intranet address is read at start, not only when the network changes.
        ip = z.wait_item("the intranet address", 45, name="ipText")
        if not ip.get("text"):
            raise Failure("the intranet IP tile shows no address")
        time.sleep(3)
        self.desktop.shot("dashboard")
        self.startup_figures(z, "first start, offline, with the steps' screenshots and keys")
        return z

    def quiet_offline_start(self):
        """A first start offline in a home of its own, left alone (no screenshot, key or
        click, which hold up the display server and so the program) until its start-up has
        settled: the sign-in reminder, which comes after the start-up, is up, and the offline
        checks that follow it have had their seconds. Its figures are the start-up's own."""
        home = tempfile.mkdtemp(prefix="zup-userpath-quiet-")
        z = Zup(self, "quiet", env=self.fresh_env(home))
        self.running.append(z)
        try:
            z.wait_item("the sign-in reminder", 120, name="later")
            # When the reminder, the end of the start-up, was first seen (the probe writes
            # five times a second): a stall that ends then is the start-up's or the dialog's.
            reminder = round(time.monotonic() * 1000 - z.launched)
            # The IP checks and the detection run on after the start-up, offline.
            time.sleep(6)
            z.check_alive("the quiet start")
            self.startup_figures(z, "first start, offline, undisturbed", {"reminder_seen_ms": reminder})
            self.desktop.shot("quiet-offline-start")
            z.stop()
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def startup_figures(self, z, what, extra=None):
        """Prints and keeps the probe's timing of this start: launch to the window and to its
        first frame, and the longest stalls of the event loop and of the frames after it. The
        figures are for a person to read (a timed assertion would fail on a busy machine)."""
        timing = (z.state() or {}).get("timing") or {}
        if not timing.get("firstFrameAt"):
            raise Failure("the probe recorded no frame of the main window")

        def since(key):
            return round(timing[key] - z.launched) if timing.get(key) else None
        figures = {
            "start": what,
            "launch_to_window_ms": since("shownAt"),
            "launch_to_first_frame_ms": since("firstFrameAt"),
            "loop_gap_before_first_frame_ms": round(timing["longestLoopGapBeforeFrame"]),
            "loop_gap_after_first_frame_ms": round(timing["longestLoopGapAfterFrame"]),
            "loop_gap_after_first_frame_ended_ms": since("longestLoopGapAfterFrameEndedAt"),
            "frame_gap_after_first_frame_ms": round(timing["longestFrameGap"]),
            "frame_gap_after_first_frame_ended_ms": since("longestFrameGapEndedAt"),
            "frames": timing["frames"],
            "measured_for_ms": since("now"),
        }
        figures.update(extra or {})
        log("start-up figures:", json.dumps(figures))
        with open(os.path.join(self.out, "startup-figures.json"), "a") as f:
            f.write(json.dumps(figures) + "\n")

    def window_sizes(self, z):
        wid = z.window_id()
        before = z.size()
        z.click(z.wait_item("the maximise button", 10, name="maximizeButton"))
        wait_for("a maximised window", lambda: z.size() and z.size()[0] >= 1200, 20)
        z.check_alive("maximize")
        time.sleep(1)
        self.desktop.shot("maximized")
        # The same button restores; the window manager resizes only a window that is not maximised.
        z.click(z.wait_item("the restore button", 10, name="maximizeButton"))
        wait_for("the window restored", lambda: z.size() == before, 20)
        subprocess.run(["xdotool", "windowsize", wid, "500", "700"], check=True)
        wait_for("a 500 px wide window", lambda: z.size() and z.size()[0] == 500, 20)
        time.sleep(1.5)
        z.check_alive("the resize to 500 px")
        narrow = z.find(name="startButton")
        self.desktop.shot("narrow")
        self.start_button_clear(z, "the 500 px wide window")
        subprocess.run(["xdotool", "windowsize", wid, str(before[0]), str(before[1])], check=True)
        wait_for("the window back at %dx%d" % before, lambda: z.size() == before, 20)
        time.sleep(1)
        z.check_alive("the resize back")
        self.desktop.shot("back-to-default")
        self.start_button_clear(z, "the default window")
        self.tile_titles_whole(z, "the default window")
        if not narrow:
            raise Failure("no start button in the narrow layout")

    def tile_texts(self, z):
        """The texts of the dashboard's tiles that its scroll view shows (it clips the rest)."""
        tiles = [i for i in z.items() if i["name"].startswith("tile_")]
        view = z.wait_item("the dashboard's scroll view", 10, name="dashboardScroll")
        found = []
        for item in z.items():
            if not item.get("text") or item["name"].startswith("tile_"):
                continue
            cx, cy = item["x"] + item["w"] / 2, item["y"] + item["h"] / 2
            if not (view["x"] <= cx <= view["x"] + view["w"] and view["y"] <= cy <= view["y"] + view["h"]):
                continue
            for tile in tiles:
                if tile["x"] <= cx <= tile["x"] + tile["w"] and tile["y"] <= cy <= tile["y"] + tile["h"]:
                    found.append((tile["name"], item))
                    break
        return found

    def start_button_clear(self, z, where):
        """The floating start button covers no text of a tile, the traffic figures among them."""
        start = z.wait_item("the start button", 20, name="startButton")
        texts = self.tile_texts(z)
        if not [t for t, _ in texts if t == "tile_trafficUsage"]:
            raise Failure("%s: the traffic usage tile shows no text" % where)
        covered = ["%s %r" % (t, i.get("text")) for t, i in texts if overlap(start, i)]
        if covered:
            raise Failure("%s: the start button (%s) covers %s" % (
                where, {k: start[k] for k in "xywh"}, ", ".join(covered)))

    def tile_titles_whole(self, z, where):
        """No tile title is cut."""
        cut = ["%s %r" % (t, i.get("text")) for t, i in self.tile_texts(z) if i.get("truncated") is True]
        if cut:
            raise Failure("%s: cut texts in the tiles: %s" % (where, ", ".join(cut)))

    def open_page(self, z, label):
        # The side bar gains entries once signed in, which moves the buttons below them: the
        # button is clicked where it stands still.
        z.click(self.steady_item(z, "the %s page's button" % label, name="nav_" + label))

    @staticmethod
    def steady_item(z, what, **query):
        # An item that has stood still for half a second (a page sliding in, or a bar gaining
        # entries, moves it under the pointer).
        def steady():
            before = z.wait_item(what, 20, **query)
            time.sleep(0.5)
            now = z.wait_item(what, 20, **query)
            return now if (before["x"], before["y"]) == (now["x"], now["y"]) else None
        return wait_for(what + " standing still", steady, 30)

    def theme_and_language(self, z):
        self.open_page(z, "tools")
        # The tools page slides in: its rows are clicked where they stand still.
        z.click(self.steady_item(z, "the theme row", name="themeRow"))
        z.click(self.steady_item(z, "the light mode", name="mode_light"))
        wait_for("the light mode saved", lambda: self.setting("themeProps", "themeMode") == "light", 20)
        self.desktop.shot("light-theme")
        z.key("Escape")
        z.gone("the theme page", name="mode_light")
        z.click(self.steady_item(z, "the language row", name="localeRow"))
        # English names the languages in English; the choice loads the Japanese table at once,
        # and the row then names its language in Japanese.
        z.click(z.wait_item("the Japanese choice", 20, title="Japanese"))
        wait_for("the language saved", lambda: self.setting("appSetting", "locale") == "ja", 20)
        z.wait_item("the language row in Japanese", 20, text="日本語")
        self.desktop.shot("language-ja")
        # The side bar's labels, shown by its menu button, are a setting too.
        z.click(z.wait_item("the side bar's menu button", 20, name="menuButton"))
        wait_for("the side-bar labels saved", lambda: self.setting("appSetting", "showLabel") is True, 20)
        wait_for("the side bar's labels", lambda: z.texts_inside(z.find(name="nav_tools")[-1]), 10)
        self.desktop.shot("side-bar-labels")

    def close_window(self, z, step):
        close = z.find(name="closeButton") or z.find(name="close")
        if close:
            z.click(close[-1])
        else:
            z.key("ctrl+w")
        status = z.wait_exit("its window was closed (" + step + ")", 40)
        if status != 0:
            raise Failure("%s: closing the window ended zup with status %s:\n%s" % (step, status, z.output()[-4000:]))

    def restart_keeps_settings(self):
        z = self.launch("second")
        z.wait_item("the shell", 90, name="home")
        later = z.wait_item("the sign-in reminder", 60, name="later")
        z.click(later)
        z.gone("the sign-in reminder", name="later")
        time.sleep(1.5)
        path = self.desktop.shot("light-theme-after-restart")
        light = mean_lightness(path, z.geometry())
        if light < 0.6:
            raise Failure("after the restart the window is not light (mean lightness %.2f)" % light)
        if self.setting("appSetting", "locale") != "ja" or self.setting("themeProps", "themeMode") != "light":
            raise Failure("the restart lost the language or the theme mode: %r" % self.preferences())
        tools = z.wait_item("the tools page's button", 20, name="nav_tools")
        if self.setting("appSetting", "showLabel") is not True or not z.texts_inside(tools):
            raise Failure("the restart lost the side bar's labels")
        # The kept language is loaded at start: the language row names it in Japanese.
        self.open_page(z, "tools")
        z.wait_item("the kept language on the language row", 20, text="日本語")
        return z

    def start_and_stop(self, z):
        self.open_page(z, "dashboard")
        z.wait_item("the dashboard", 20, name="dashboardPage")
        time.sleep(0.5)
        start = z.wait_item("the start button", 20, name="startButton")
        z.click(start)
        try:
            wait_for("the mixed port listening", lambda: listening(MIXED_PORT), 30)
        except Failure:
            self.desktop.shot("start-failed")
            with open(os.path.join(self.work, "start-failed.json"), "w") as f:
                json.dump(z.state(), f, indent=1)
            raise
        page = "http://127.0.0.1:%d/" % self.pages.server_port
        body = fetch_through(MIXED_PORT, page)
        if b"hello from the userpath page" not in body:
            raise Failure("the page fetched through the mixed port reads %r" % body[:200])
        time.sleep(1)
        self.desktop.shot("running")
        z.click(z.wait_item("the start button", 20, name="startButton"))
        wait_for("the mixed port closed", lambda: not listening(MIXED_PORT), 30)
        time.sleep(1)
        self.desktop.shot("stopped")

    def port_conflict(self, z):
        holder = socket.socket()
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", MIXED_PORT))
        holder.listen(1)
        try:
            z.click(z.wait_item("the start button", 20, name="startButton"))
            message = z.wait_item("the port-conflict message", 30, contains=str(MIXED_PORT))
            time.sleep(0.6)
            self.desktop.shot("port-conflict")
            if "in use" not in message.get("text", "") + message.get("title", ""):
                raise Failure("the conflict message gives no reason: %r" % message)
            z.click(z.wait_item("the message's button", 10, name="confirm"))
            z.gone("the port-conflict message", contains=str(MIXED_PORT))
            time.sleep(1)
            if z.find(name="startButton") and "running" in json.dumps(z.find(name="startButton")[-1]).lower():
                raise Failure("the start button shows running after a refused start")
        finally:
            holder.close()

    def sign_in_links(self, z):
        self.open_page(z, "userInfo")
        for link, page in (("registerLink", "registerPage"), ("forgotLink", "forgetPasswordPage")):
            z.click(self.steady_item(z, "the link " + link, name=link))
            # On a loaded machine the form can still be settling when the click comes: a link
            # still shown after a while is clicked once more.
            try:
                z.wait_item("the page " + page, 10, name=page)
            except Failure:
                if not z.find(name=link):
                    raise
                log("the link", link, "is still shown; clicking it again")
                z.click(self.steady_item(z, "the link " + link, name=link))
                z.wait_item("the page " + page, 20, name=page)
            time.sleep(0.8)
            self.desktop.shot(page)
            z.click(z.wait_item("the back link of " + page, 20, name="backLink"))
            z.gone("the page " + page, name=page)

    def deep_link(self, z):
        profile_url = "http://127.0.0.1:%d/profile.yaml" % self.pages.server_port
        link = "zup://install-config?url=" + urllib.request.quote(profile_url, safe="")
        second = self.launch("link", [link])
        status = second.wait_exit("handing its link to the running client", 60)
        if status != 0:
            raise Failure("the second start ended with %s:\n%s" % (status, second.output()[-3000:]))
        message = z.wait_item("the deep-link question", 30, contains="127.0.0.1:%d" % self.pages.server_port)
        time.sleep(0.6)
        self.desktop.shot("deep-link-question")
        # A rich text (the item gives it back as a document): the address underlined, no
        # markup of its own.
        if "text-decoration: underline" not in message.get("text", ""):
            raise Failure("the address in the question is not underlined: %r" % message.get("text"))
        z.click(z.wait_item("the question's confirm button", 10, name="confirm"))
        wait_for("the linked profile added", lambda: self.setting("profiles") not in (None, []), 60)
        time.sleep(1)
        self.desktop.shot("profile-added")

    def about_page(self, z):
        self.open_page(z, "tools")
        # The about row is the list's last: in the default window it can stand partly below
        # the window's edge, where a click at its middle lands outside. The list is rolled
        # down over its first row, and the row clicked where it stands still, until the page
        # opens.
        version = None
        for attempt in range(3):
            if attempt > 0:
                z.hover(self.steady_item(z, "the language row", name="localeRow"))
                for _ in range(5):
                    subprocess.run(["xdotool", "click", "5"], check=True)
                    time.sleep(0.1)
            z.click(self.steady_item(z, "the about row", name="infoRow"))
            try:
                version = z.wait_item("the version", 10, name="version")
                break
            except Failure:
                if attempt == 2:
                    raise
        if not version.get("text"):
            raise Failure("the About page shows no version")
        z.click(z.wait_item("the update check", 20, name="updateCard"))
        # Offline (the namespace has only loopback): the check says it failed.
        # The answer is the dialog with its button (the page's own texts name updates too).
        z.wait_item("the answer's button", 60, name="confirm")
        time.sleep(0.6)
        self.desktop.shot("update-check-offline")
        z.click(z.wait_item("the answer's button", 10, name="confirm"))
        z.gone("the answer", contains="Failed to fetch update info")
        # The back button by its name: its label follows the language chosen earlier.
        z.click(z.wait_item("the About page's back button", 10, name="leading"))
        z.gone("the About page", name="updateCard")

    def removed_geo_asset(self):
        """A copy of the program beside its assets less GEOSITE.dat, started in a fresh home."""
        folder = os.path.join(self.work, "geo-missing")
        # Every other asset (the trust roots among them) stays, so only the geo file is missed.
        shutil.copytree(os.path.dirname(self.assets), os.path.join(folder, "assets"))
        data = os.path.join(folder, "assets", "data")
        os.remove(os.path.join(data, "GEOSITE.dat"))
        program = os.path.join(folder, "zup")
        try:
            os.link(self.zup, program)
        except OSError:
            shutil.copy2(self.zup, program)
        home = tempfile.mkdtemp(prefix="zup-userpath-geo-")
        z = Zup(self, "geo-missing", program=program, env=self.fresh_env(home))
        self.running.append(z)
        try:
            def message():
                if not z.alive() and z.proc.returncode == 0:
                    raise Failure("without GEOSITE.dat zup ended with status 0:\n" + z.output()[-3000:])
                s = z.state()
                for w in (s or {}).get("windows", []):
                    for item in w["items"]:
                        words = (item.get("text") or "") + (item.get("title") or "")
                        if "GEOSITE.dat" in words:
                            return item
                return None
            wait_for("the message naming the missing GEOSITE.dat", message, 90)
            # The probe lists the dialog before its opening transition has drawn it.
            time.sleep(0.6)
            self.desktop.shot("geo-asset-missing")
            if "GEOSITE.dat" not in z.output() or data not in z.output():
                raise Failure("the log does not name the missing file and its folder:\n" + z.output()[-3000:])
            # The start stopped: the message stands alone, no sign-in reminder over it.
            if z.find(name="later") or z.find(name="signIn"):
                raise Failure("the sign-in reminder is shown over the missing-asset message")
            # Its button, pressed as a person would, ends the program with status 1.
            z.click(z.wait_item("the message's Close button", 10, name="confirm", text="Close"))
            status = z.wait_exit("the missing-asset message was closed", 60)
            if status != 1:
                raise Failure("closing the missing-asset message ended zup with status %s:\n%s" %
                              (status, z.output()[-3000:]))
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def support_chat(self):
        """Signed in against the fake panel: the account page's online-support entry opens the
        support chat, which loads the conversation and shows support's answer."""
        panel = FakePanel(self.fake_panel, self.work)
        try:
            z = self.launch("support", ["--panel-origin", panel.origin, "--trusted-root", panel.ca])
            z.wait_item("the shell", 90, name="home")
            z.click(z.wait_item("the sign-in reminder", 60, name="later"))
            z.gone("the sign-in reminder", name="later")
            self.open_page(z, "userInfo")
            z.fill("the e-mail field", "emailField", panel.email)
            z.click(z.wait_item("the password field", 10, name="passwordField"))
            z.type_text(panel.password)
            z.click(z.wait_item("the sign-in button", 10, name="signInButton"))
            # Signed in, the client goes to the dashboard; support has answered, so the user
            # page's button carries the unread dot.
            z.wait_item("the dashboard after signing in", 60, name="dashboardPage")
            nav = z.wait_item("the user page's button", 20, name="nav_userInfo")
            wait_for("the unread dot on the user page's button", lambda: [
                d for d in z.find(name="unreadDot") if overlap(d, nav)], 60)
            # The account page with its support entry; the side bar may still have moved under
            # the click, so another click is given where the button then stands.
            for attempt in range(3):
                self.open_page(z, "userInfo")
                try:
                    z.wait_item("the online-support entry", 20, name="supportEntry")
                    break
                except Failure:
                    if attempt == 2:
                        raise
            time.sleep(1)
            self.desktop.shot("account-signed-in")
            z.click(z.wait_item("the online-support entry", 10, name="supportEntry"))
            z.wait_item("the support chat page", 30, name="supportChatPage")
            z.wait_item("support's answer in the chat", 30, contains="Which node do you use?")
            z.wait_item("the user's message in the chat", 10, contains="My connection drops")
            z.wait_item("the message input", 10, name="support-input")
            # The conversation is open: its menu offers to end it.
            z.wait_item("the end menu", 10, name="support-menu-end")
            self.desktop.shot("support-chat")
            # Seen: the dot goes once the chat has loaded the answer.
            z.click(z.wait_item("the chat's back button", 10, name="backButton"))
            z.gone("the support chat page", name="supportChatPage")
            z.gone("the unread dot", name="unreadDot")
            self.dedicated_tab(z)
            self.dedicated_pages(z)
            self.plan_purchase(z)
            self.language_tour(z, "ja")
            self.log_is_clean(z)
            self.close_window(z, "support run")
        finally:
            panel.stop()

    def open_dedicated(self, z):
        """The purchase page's dedicated segment, with the running machine's card. The page may
        still be sliding in under the first click: a segment bar still showing the plans after
        a while is clicked once more where it then stands."""
        for attempt in range(3):
            bar = self.steady_item(z, "the purchase page's segment bar", name="segmentBar")
            z.click(bar, dx=bar["w"] * 0.75)
            try:
                z.wait_item("the dedicated tab", 10 if attempt < 2 else 30, name="dedicatedTab")
                break
            except Failure:
                if attempt == 2:
                    raise
                log("the dedicated tab is not shown yet; clicking its segment again")
        z.wait_item("the running machine's card", 60, name="machine-41")

    def dedicated_tab(self, z):
        """Signed in: the purchase page's dedicated segment lists the account's machines (one
        running, one being set up) and the offers on sale."""
        self.open_page(z, "purchase")
        self.open_dedicated(z)
        z.wait_item("the card of the machine being set up", 10, name="machine-42")
        # The client speaks Japanese by now: the texts are checked by what they hold.
        titles = wait_for("the machines' titles", lambda: [
            i.get("text") for i in z.find(name="dedicated-machine-title") if i.get("text")], 10)
        if len(titles) != 2:
            raise Failure("the dedicated tab shows the machine titles %r" % titles)
        z.wait_item("the set-up's stage bar", 10, name="dedicated-stage-bar")
        z.wait_item("the running machine's traffic", 10, contains="85 GB / 1 TB")
        z.wait_item("the recommended offer", 30, name="offer-3")
        z.wait_item("the second offer", 10, name="offer-4")
        time.sleep(1)
        self.desktop.shot("dedicated-tab")

    def dedicated_pages(self, z):
        """From the dedicated tab: an offer's buy page with its region, period and buy button,
        back; then the running machine's page with its actions, and its refund sheet with the
        panel's quote, closed again."""
        z.click(z.wait_item("the recommended offer", 10, name="offer-3"))
        z.wait_item("the buy page", 30, name="dedicatedBuyPage")
        z.wait_item("the offer's region tile", 10, name="dedicated-region-ap-northeast-1")
        z.wait_item("the monthly period tile", 10, name="dedicated-period-monthly")
        price = z.wait_item("the price", 10, name="dedicated-buy-price")
        if price.get("text") != "¥30.00":
            raise Failure("the buy page shows the price %r" % price.get("text"))
        z.wait_item("the buy button", 10, name="dedicated-buy-submit")
        time.sleep(1)
        self.desktop.shot("dedicated-buy")
        z.click(self.steady_item(z, "the buy page's back button", name="leading"))
        z.gone("the buy page", name="dedicatedBuyPage")
        z.click(z.wait_item("the running machine's card", 20, name="machine-41"))
        z.wait_item("the machine page", 30, name="dedicatedMachinePage")
        z.wait_item("the machine's header", 20, name="dedicated-machine-header")
        z.wait_item("the machine's traffic", 10, name="dedicated-machine-used")
        z.wait_item("the Change IP row", 10, name="dedicated-action-change-ip")
        refund = z.wait_item("the Refund row", 10, name="dedicated-action-refund")
        time.sleep(1)
        self.desktop.shot("dedicated-machine")
        z.click(refund)
        z.wait_item("the refund sheet's confirm button", 30, name="dedicated-refund-confirm")
        time.sleep(1)
        self.desktop.shot("dedicated-refund")
        z.click(z.wait_item("the refund sheet's Not now button", 10, name="dedicated-refund-cancel"))
        z.gone("the refund sheet", name="dedicated-refund-confirm")
        z.click(self.steady_item(z, "the machine page's back button", name="leading"))
        z.gone("the machine page", name="dedicatedMachinePage")

    def plan_purchase(self, z):
        """Signed in: the store lists the panel's plans; the Pro plan bought for a month with the
        account's balance, after which the store is back on its first page and names Pro as the
        plan in force (the panel's subscription changed with the payment)."""
        self.open_page(z, "purchase")
        # The page keeps the segment last chosen (the dedicated one): the plans first.
        if z.find(name="dedicatedTab"):
            bar = self.steady_item(z, "the purchase page's segment bar", name="segmentBar")
            z.click(bar, dx=bar["w"] * 0.25)
            z.gone("the dedicated tab", name="dedicatedTab")
        z.wait_item("the plan in force", 30, name="currentPlanName", text="Demo")
        # The default window shows the first card only: the list is rolled down until the
        # second card's button stands inside the window.
        def shown_button():
            card = z.wait_item("the second plan's card", 20, name="planCard_1")
            found = [b for b in z.find(name="choosePlan") if overlap(b, card)]
            size = z.size()
            return found[-1] if found and size and found[-1]["y"] + found[-1]["h"] < size[1] - 8 else None
        for _ in range(30):
            if shown_button():
                break
            z.hover(z.wait_item("the plan list", 10, name="planGrid"))
            subprocess.run(["xdotool", "click", "5"], check=True)
            time.sleep(0.2)
        def steady_button():
            before = shown_button()
            time.sleep(0.5)
            return before if before and shown_button() == before else None
        choose = wait_for("the second plan's choose button standing still", steady_button, 20)
        card = z.wait_item("the second plan's card", 10, name="planCard_1")
        names = [i.get("text") for i in z.find(name="planName") if overlap(i, card)]
        if names != ["Pro"]:
            raise Failure("the second plan card is named %r" % names)
        time.sleep(1)
        self.desktop.shot("store-plans")
        z.click(choose)
        z.wait_item("the plan's purchase page", 30, name="planPurchasePage")
        z.click(self.steady_item(z, "the monthly period", name="period_month_price"))
        wait_for("a month's payable sum", lambda: [
            i for i in z.find(name="barPayable") if "30" in (i.get("text") or "")], 10)
        z.click(z.wait_item("the buy button", 10, name="buyNow"))
        z.wait_item("the payment page", 30, name="purchasePaymentPage")
        z.wait_item("the balance available", 20, name="balanceAvailable", contains="200")
        z.click(self.steady_item(z, "the balance switch", name="balanceSwitch"))
        z.wait_item("the balance's part of the payment", 10, name="balanceApplied")
        time.sleep(1)
        self.desktop.shot("store-payment")
        z.click(z.wait_item("the pay button", 10, name="payButton"))
        z.gone("the payment page", 90, name="purchasePaymentPage")
        z.gone("the plan's purchase page", 10, name="planPurchasePage")
        z.wait_item("the bought plan in force", 60, name="currentPlanName", text="Pro")
        time.sleep(1)
        self.desktop.shot("store-plan-bought")

    def table(self, locale):
        path = os.path.join(os.environ["ZUP_SOURCE_DIR"], "client", "l10n", "tables", "messages_%s.json" % locale)
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    def choose_language(self, z, locale, current):
        """The language chosen on the tools page as a person would: the choice is named in the
        language shown so far, and afterwards the row names the new one in its own words."""
        self.open_page(z, "tools")
        z.click(self.steady_item(z, "the language row", name="localeRow"))
        z.click(z.wait_item("the choice " + locale, 20, title=self.table(current)[locale]))
        wait_for("the language %s saved" % locale, lambda: self.setting("appSetting", "locale") == locale, 20)
        z.wait_item("the language row naming " + locale, 20, text=self.table(locale)[locale])
        # The options sheet closes by itself once a choice is made.
        time.sleep(0.8)

    def language_tour(self, z, current):
        """Signed in, every main screen in Russian (the longest language) and in simplified
        Chinese at 400 and 1200 px: a shot of each, and the texts the window elides listed
        beside the shots (language-tour.json) for the review. No tile title may be cut."""
        wid = z.window_id()
        before = z.size()
        elided = []
        for locale in ("ru", "zh_CN"):
            self.choose_language(z, locale, current)
            current = locale
            for width in (400, 1200):
                subprocess.run(["xdotool", "windowsize", wid, str(width), "760"], check=True)
                wait_for("a %d px wide window" % width, lambda: z.size() and z.size()[0] == width, 20)
                time.sleep(1)
                z.check_alive("the resize to %d px in %s" % (width, locale))
                screens = (("dashboard", "dashboardPage"), ("proxies", None), ("purchase", "segmentBar"),
                           ("userInfo", "supportEntry"), ("tools", "localeRow"))
                for label, marker in screens:
                    self.open_page(z, label)
                    if marker:
                        z.wait_item("the %s page" % label, 30, name=marker)
                    if label == "purchase" and z.find(name="dedicatedTab"):
                        # The page keeps the segment last chosen: the plans first.
                        bar = self.steady_item(z, "the purchase page's segment bar", name="segmentBar")
                        z.click(bar, dx=bar["w"] * 0.25)
                        z.gone("the dedicated tab", name="dedicatedTab")
                    time.sleep(1)
                    shot = "%s-%d-%s" % (locale, width, label)
                    self.desktop.shot(shot)
                    elided += [{"shot": shot, "name": i["name"], "text": i.get("text")}
                               for i in z.items() if i.get("truncated") is True]
                    if label == "dashboard":
                        self.tile_titles_whole(z, "the dashboard at %d px in %s" % (width, locale))
                    if label == "purchase":
                        self.open_dedicated(z)
                        time.sleep(1)
                        self.desktop.shot(shot + "-dedicated")
                        bar = z.wait_item("the purchase page's segment bar", 30, name="segmentBar")
                        z.click(bar, dx=bar["w"] * 0.25)
                        z.gone("the dedicated tab", name="dedicatedTab")
                    if label == "userInfo":
                        z.click(z.wait_item("the online-support entry", 10, name="supportEntry"))
                        z.wait_item("the support chat page", 30, name="supportChatPage")
                        z.wait_item("support's answer in the chat", 30, contains="Which node do you use?")
                        self.desktop.shot(shot + "-support")
                        z.click(z.wait_item("the chat's back button", 10, name="backButton"))
                        z.gone("the support chat page", name="supportChatPage")
        with open(os.path.join(self.out, "language-tour.json"), "w", encoding="utf-8") as f:
            json.dump(elided, f, ensure_ascii=False, indent=1)
        subprocess.run(["xdotool", "windowsize", wid, str(before[0]), str(before[1])], check=True)
        wait_for("the window back at %dx%d" % before, lambda: z.size() == before, 20)

    def log_is_clean(self, z):
        out = z.output()
        bad = [line for line in out.splitlines() if "TypeError" in line or "ERROR: AddressSanitizer" in line]
        if bad:
            raise Failure("the client's output has script or memory errors:\n" + "\n".join(bad[:20]))

    def run(self):
        missing = [n for n in GEO_FILES if not os.path.isfile(os.path.join(self.assets, n))]
        if missing:
            # The build makes them from Debian's geoip-database (scripts/deps).
            return not_installed("the build has no geo databases beside zup (%s in %s); a first start needs them"
                                 % (", ".join(missing), self.assets))
        self.pages = start_pages()
        # One group, so the proxies page has a tab and cards to show; the rules go direct.
        Pages.profile = (b"proxies: []\nproxy-groups:\n  - {name: Relay, type: select, proxies: [DIRECT, REJECT]}\n"
                         b"rules:\n  - MATCH,DIRECT\n")
        self.desktop.start()
        try:
            self.quiet_offline_start()
            z = self.first_start()
            self.window_sizes(z)
            self.theme_and_language(z)
            self.log_is_clean(z)
            self.close_window(z, "first run")
            z = self.restart_keeps_settings()
            self.sign_in_links(z)
            self.about_page(z)
            # A profile first: without one the engine gets an empty configuration.
            self.deep_link(z)
            self.start_and_stop(z)
            self.port_conflict(z)
            self.log_is_clean(z)
            self.close_window(z, "second run")
            self.support_chat()
            self.removed_geo_asset()
        except Failure:
            # What the screen showed when a step gave up.
            try:
                self.desktop.shot("failed")
            except Exception:
                pass
            raise
        finally:
            for z in self.running:
                z.stop()
            self.desktop.stop()
            self.pages.shutdown()
            shutil.rmtree(self.home, ignore_errors=True)
        log("passed;", self.desktop.shots, "screenshots in", self.out)
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zup", required=True)
    parser.add_argument("--core", required=True)
    parser.add_argument("--fake-panel", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    enter_own_network()
    try:
        return UserPath(args).run()
    except Failure as e:
        log("FAILED:", e)
        return 1


if __name__ == "__main__":
    sys.exit(main())

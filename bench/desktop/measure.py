#!/usr/bin/env python3
"""Whole-process measurements of the desktop app on a private Xvfb display.

  bench/desktop/measure.py <build-dir> [--runs N] [--idle SECONDS] [--release SECONDS]
                           [--cpu-runs N]

Prints, for the same machine and run (medians over N runs, every run listed):
  - start-up to first paint: the app's bootMs against bare_webview (a bare WebKitGTK window
    loading a small static page from a custom scheme), and their ratio;
  - the timeline of one start, milestone by milestone in ms since main(): the shell's own marks
    (display open, web context, web view, web process launch, load events, page requested), the
    page's navigation timing, marks and paint entries, and the first paint the page reports;
  - the page's own cost by part: the app's page in the bare window with one part taken out at a
    time (emoji, canvases, style sheets, scripts), against the page as it is;
  - memory after start, window shown (PSS per process), the app beside the bare window;
  - the tray: the window closed to the tray, the web view released after --release seconds (the
    settings key webview_release_seconds), the PSS that remains on a line of its own; then the
    window shown again and the time from the show to the page's first paint;
  - pairs: a cold start and, in that app, the show after a release, one right after the other,
    so that the two first paints are compared in the same conditions;
  - CPU used by all our processes while hidden for --idle seconds, with the web view released
    and with it kept (webview_release_seconds 0);
  - CPU used by all our processes while the window is shown (--parts shown), per second, in
    four states: disconnected and idle, connecting, connected with no traffic, connected with a
    traffic event every second; then the window fully covered by another and asked to minimise.
    Each state is measured --shown-windows times for --shown-seconds in one app, with the
    frame rate each canvas widget drew and what the page reported for its visibility. The pages
    before the change of the canvas widgets (--before, a git revision: its three canvas modules
    over a copy of today's pages) are measured in the same run beside today's.
The app runs in simulation mode with an isolated runtime directory and reports its state through
the test-only LODESTEL_TEST_STATE_FILE, so the build must be configured with
-DLODESTEL_TEST_HOOKS=ON (a release build leaves the hooks out by default). The shown states use
three more test hooks: LODESTEL_TEST_PAGE_SCRIPT (a script run once in the page: connect, count
frames), LODESTEL_TEST_CONNECT_STEP_MS (a simulated connect that lasts) and
LODESTEL_TEST_FRONTEND_DIR (the pages served from a folder, for the pages before the change).
"""
import argparse
import ctypes
import ctypes.util
import json
import re
import shutil
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def start_xvfb():
    r, w = os.pipe()
    p = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp"], pass_fds=(w,), stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    os.close(w)
    num = b""
    while not num.endswith(b"\n"):
        c = os.read(r, 1)
        if not c:
            break
        num += c
    os.close(r)
    return p, ":" + num.decode().strip()


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            with open(f"/proc/{p}/task/{p}/children") as f:
                todo.extend(int(x) for x in f.read().split())
        except OSError:
            pass
    return out


def proc_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def mem_kb(pid):
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def cpu_ns(pid):
    """Time on a CPU of every live thread of the process, in ns (the scheduler's own count,
    far finer than the clock ticks of /proc/<pid>/stat)."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for t in tasks:
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    return None


def total_pss(pid):
    per = {}
    for p in descendants(pid):
        per.setdefault(proc_name(p), 0)
        per[proc_name(p)] += mem_kb(p)[1]
    return per


def pss_table(rows):
    """Median MB by process name, and of the total, over runs."""
    procs = sorted({k for r in rows for k in r})
    out = {k: median([r.get(k, 0) / 1024 for r in rows]) for k in procs}
    out["total"] = median([sum(r.values()) / 1024 for r in rows])
    return out


def median(xs):
    return statistics.median(xs) if xs else float("nan")


class X11:
    """Just enough of Xlib to do what a window manager's close button does."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                    ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                    ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                    ("pad", ctypes.c_long * 16)]

    def __init__(self, display):
        self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XInternAtom.restype = ctypes.c_ulong
        self.x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                      ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.c_ulong),
                                      ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                      ctypes.POINTER(ctypes.c_uint)]
        self.x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
            ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                      ctypes.POINTER(ctypes.c_char_p)]
        self.x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_long, ctypes.c_void_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        # Xlib's default handler ends the process on any error, and a window may vanish between
        # the listing and the look at it (the bare windows come and go).
        handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
        self._on_error = handler(lambda d, e: 0)
        self.x.XSetErrorHandler(self._on_error)
        self.d = self.x.XOpenDisplay(display.encode())
        if not self.d:
            raise RuntimeError(f"cannot open {display}")
        self.pid_atom = self.x.XInternAtom(self.d, b"_NET_WM_PID", 0)

    def window_of(self, pid):
        root = self.x.XDefaultRootWindow(self.d)
        r, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.d, root, ctypes.byref(r), ctypes.byref(parent),
                                 ctypes.byref(kids), ctypes.byref(n)):
            return None
        found = None
        for i in range(n.value):
            w = kids[i]
            t, f, cnt, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
            data = ctypes.c_void_p()
            if self.x.XGetWindowProperty(self.d, w, self.pid_atom, 0, 1, 0, 6, ctypes.byref(t),
                                         ctypes.byref(f), ctypes.byref(cnt), ctypes.byref(after),
                                         ctypes.byref(data)) != 0 or not data.value:
                continue
            wpid = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] if cnt.value else 0
            self.x.XFree(data)
            name = ctypes.c_char_p()
            title = b""
            if self.x.XFetchName(self.d, w, ctypes.byref(name)) and name.value:
                title = name.value
            if wpid == pid and title == b"Lodestel":
                found = w
        if kids:
            self.x.XFree(kids)
        return found

    def cover(self):
        """Maps a plain window over the whole screen (no window manager: it stacks on top), so
        that the app's window is fully covered; returns it for uncover()."""
        self.x.XCreateSimpleWindow.restype = ctypes.c_ulong
        self.x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                               ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                               ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
        self.x.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        root = self.x.XDefaultRootWindow(self.d)
        w = self.x.XCreateSimpleWindow(self.d, root, 0, 0, 4000, 4000, 0, 0, 0)
        self.x.XMapRaised(self.d, w)
        self.x.XFlush(self.d)
        return w

    def uncover(self, w):
        self.x.XDestroyWindow(self.d, w)
        self.x.XFlush(self.d)

    def set_mapped(self, window, mapped):
        """Unmaps a top-level as a window manager does to minimise it (Xvfb has none, and
        without one gtk_window_iconify changes nothing), or maps it again."""
        self.x.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        (self.x.XMapWindow if mapped else self.x.XUnmapWindow)(self.d, window)
        self.x.XFlush(self.d)

    def request_close(self, window):
        ev = X11.ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = window
        ev.message_type = self.x.XInternAtom(self.d, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = self.x.XInternAtom(self.d, b"WM_DELETE_WINDOW", 0)
        ev.data[1] = 0  # CurrentTime
        self.x.XSendEvent(self.d, window, 0, 0, ctypes.byref(ev))
        self.x.XFlush(self.d)


class App:
    started = []  # stopped at the end whatever happens

    def __init__(self, exe, display, runtime, args, instance, release=None, env=None):
        self.runtime = runtime
        self.state_file = os.path.join(runtime, "test-state.json")
        os.makedirs(runtime, exist_ok=True)
        if os.path.exists(self.state_file):
            os.remove(self.state_file)
        settings = os.path.join(runtime, "settings.json")
        if release is not None:
            with open(settings, "w") as f:
                json.dump({"webview_release_seconds": release}, f)
        elif os.path.exists(settings):
            os.remove(settings)
        self.env = dict(os.environ, DISPLAY=display, ZELQ_RUNTIME_DIR=runtime,
                        ZELQ_TEST_INSTANCE_ID=instance, LODESTEL_TEST_STATE_FILE=self.state_file)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.update(env or {})
        self.exe = exe
        self.p = subprocess.Popen([exe] + args, env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        App.started.append(self)

    def state(self):
        try:
            with open(self.state_file) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def boot_ms(self):
        return self.state().get("state", {}).get("bootMs", 0)

    def marks(self):
        return self.state().get("timeline") or []

    def count(self, name):
        return sum(1 for m in self.marks() if m[0] == name)

    def run_script(self, script, timeout=10):
        """Runs a script in the page (LODESTEL_TEST_PAGE_SCRIPT); True once the app took it."""
        path = self.env.get("LODESTEL_TEST_PAGE_SCRIPT")
        if not path:
            return False
        with open(path + ".tmp", "w") as f:
            f.write(script)
        os.replace(path + ".tmp", path)
        return wait_for(lambda: not os.path.exists(path), timeout) is not None

    def second_launch(self, runtime):
        env = dict(self.env, ZELQ_RUNTIME_DIR=runtime, LODESTEL_TEST_STATE_FILE="")
        subprocess.run([self.exe, "--ui-smoke"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def stop(self):
        if self.p.poll() is not None:
            return
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def run_bare(bare, display, data_dir, hw, root=None, stay=False):
    """First paint in ms, and with stay the PSS by process name once painted."""
    args = [bare, "--data-dir", data_dir, "--hw", hw] + (["--root", root] if root else []) + \
        (["--stay"] if stay else [])
    p = subprocess.Popen(args, env=dict(os.environ, DISPLAY=display), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    ms, pss = None, None
    try:
        line = wait_line(p, 60)
        if line and line.startswith("first_paint_ms="):
            ms = int(line.split("=")[1])
        if stay and ms is not None:
            time.sleep(3)
            pss = total_pss(p.pid)
    finally:
        if stay:
            p.terminate()
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return ms, pss


def wait_line(p, timeout):
    import selectors
    sel = selectors.DefaultSelector()
    sel.register(p.stdout, selectors.EVENT_READ)
    if not sel.select(timeout):
        return None
    return p.stdout.readline().strip()


EMOJI = re.compile("[\U0001F000-\U0001FAFF\u2600-\u27BF\u2B00-\u2BFF\uFE0F\u200D]")

# Without the bridge nobody marks the system on the page: mark it as the bridge does on Linux.
def as_on_linux(name, text):
    return text.replace("<html ", '<html data-platform="linux" ', 1) if name.endswith(".html") else text


# The page with one part taken out (or, for the fonts, put back), to see what that part costs
# the first frame.
VARIANTS = {
    "as is": lambda name, text: text,
    "Windows font lists": lambda name, text: text,
    "no emoji": lambda name, text: EMOJI.sub("", text),
    "no canvases": lambda name, text: text.replace("<canvas", "<div").replace("</canvas>", "</div>")
    if name.endswith(".html") else text,
    "no style sheets": lambda name, text: re.sub(r'<link rel="stylesheet"[^>]*>', "", text)
    if name.endswith(".html") else text,
    "no scripts": lambda name, text: re.sub(r'<script type="module"[^>]*></script>|'
                                            r'<link rel="modulepreload"[^>]*>', "", text)
    if name.endswith(".html") else text,
}


def page_variant(frontend, dest, change, linux=True):
    shutil.copytree(frontend, dest)
    for d, _, files in os.walk(dest):
        for n in files:
            if n.endswith((".html", ".js", ".css")):
                path = os.path.join(d, n)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                with open(path, "w", encoding="utf-8") as f:
                    f.write(change(n, as_on_linux(n, text) if linux else text))


def timeline_of(state):
    """Milestones of one start in ms since main(): the process's, then the page's."""
    out = {}
    for name, ms in state.get("timeline") or []:
        out.setdefault(name, ms)  # the first start only
    page = state.get("page") or {}
    base = state.get("bootEpochMs")
    origin = page.get("timeOrigin")
    if base and origin:
        at = lambda t: origin + t - base
        for k, v in (page.get("nav") or {}).items():
            if isinstance(v, (int, float)) and v > 0:
                out["page " + k] = at(v)
        for name, t in page.get("marks") or []:
            out["page mark " + name] = at(t)
        for name, t in page.get("paint") or []:
            out["page " + name] = at(t)
    return out


def cpu_ms(pid, seconds):
    seen = {}
    for p in descendants(pid):
        seen[p] = cpu_ns(p)
    start = dict(seen)
    time.sleep(seconds)
    names = {}
    for p in descendants(pid):
        names[p] = proc_name(p)
        seen[p] = cpu_ns(p)
        start.setdefault(p, 0)
    by_name = {}
    for p in seen:
        name = names.get(p, "(ended)")
        by_name[name] = by_name.get(name, 0) + max(0, seen[p] - start[p]) / 1e6
    return sum(by_name.values()), by_name


# Page scripts of the shown states (LODESTEL_TEST_PAGE_SCRIPT). The first counts the animation
# frames the page runs and notes its visibility changes; a snapshot posts them, with the frames
# each widget drew (pages that count them), to the test timing path, which lands in the state
# file's "page".
COUNT_FRAMES = r"""(() => {
  if (window.__measure) return;
  const m = window.__measure = {raf: 0, visibility: []};
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (cb) => raf((t) => { m.raf += 1; cb(t); });
  document.addEventListener('visibilitychange',
      () => m.visibility.push([Math.round(performance.now()), document.visibilityState]));
})();"""

SNAPSHOT = r"""(() => {
  const m = window.__measure || {raf: 0, visibility: []};
  fetch('/__lodestel_test/timing', {method: 'POST', body: JSON.stringify({snapshot: %d,
    t: performance.now(), raf: m.raf, visibility: m.visibility, state: document.visibilityState,
    widgets: window.__zelqFrameCounts ? window.__zelqFrameCounts() : null})}).catch(() => {});
})();"""

CONNECT = "window.zelq.vpn.Connect();"

# A connection that carries nothing: the backend still sends its traffic event every second, the
# page gets it with zero rates (the simulation always makes traffic). Both roads of the events:
# the script push and the poll.
ZERO_TRAFFIC = r"""(() => {
  const zero = (name, data) => (name === 'zelq:traffic' && data
      ? Object.assign({}, data, {rxMbps: 0, txMbps: 0, rxBytesPerSec: 0, txBytesPerSec: 0}) : data);
  const emit = window.__zelqEmit;
  window.__zelqEmit = (name, data, seq) => emit(name, zero(name, data), seq);
  const f = window.fetch.bind(window);
  window.fetch = (url, init) => f(url, init).then((res) => {
    if (!String(url).includes('/api/zelq/events/poll') || !res.ok) return res;
    return res.json().then((r) => {
      (r.events || []).forEach((e) => { if (e) e.data = zero(e.name, e.data); });
      return new Response(JSON.stringify(r), {status: 200, headers: {'Content-Type': 'application/json'}});
    });
  });
  window.zelq.vpn.Connect();
})();"""


SHOWN_STATES = [
    # name, script that brings the state about, status to wait for
    ("disconnected, idle", None, "disconnected"),
    ("connecting", CONNECT, "connecting"),
    ("connected, no traffic", ZERO_TRAFFIC, "connected"),
    ("connected, traffic every second", CONNECT, "connected"),
    ("covered by another window", "cover", "disconnected"),
    ("minimised (unmapped)", "minimise", "disconnected"),
]


def before_pages(frontend, rev, dest):
    """Today's pages with the canvas modules of `rev` (read from git, nothing checked out)."""
    shutil.copytree(frontend, dest)
    repo = os.path.dirname(os.path.abspath(frontend))
    for name in ("frame_loop.js", "power_dial.js", "sparkline.js"):
        text = subprocess.run(["git", "-C", repo, "show", f"{rev}:frontend/js/canvas/{name}"],
                              check=True, capture_output=True, text=True).stdout
        with open(os.path.join(dest, "js", "canvas", name), "w", encoding="utf-8") as f:
            f.write(text)


def shown_state(exe, display, tmp, instance, x, pages, state, windows, seconds):
    """CPU per second of all our processes, window shown, in one state: one value per window of
    `seconds`; beside them the frame rates and the page's visibility in the last window."""
    name, script, status = state
    runtime = os.path.join(tmp, "shown")
    env = {"LODESTEL_TEST_PAGE_SCRIPT": os.path.join(tmp, "page-script.js")}
    if pages:
        env["LODESTEL_TEST_FRONTEND_DIR"] = pages
    if script is CONNECT and status == "connecting":
        # Three simulated steps; the state lasts the whole measurement.
        env["LODESTEL_TEST_CONNECT_STEP_MS"] = str(int((windows * seconds + 60) * 1000 / 3) + 1)
    app = App(exe, display, runtime, ["--ui-smoke"], instance, release=0, env=env)
    cover = None
    try:
        if not wait_for(app.boot_ms, 60):
            return None
        app.run_script(COUNT_FRAMES)
        if script in ("cover", "minimise"):
            top = wait_for(lambda: x.window_of(app.p.pid), 30)
            if script == "cover":
                cover = x.cover()
            elif top:
                x.set_mapped(top, False)
        elif script:
            app.run_script(script)
        if not wait_for(lambda: app.state().get("state", {}).get("status") == status, 30):
            print(f"  {name}: the app did not reach {status}")
            return None
        time.sleep(5)  # the transition into the state, and start-up work, settle
        cpu, by_proc, snaps = [], [], []
        for i in range(windows):
            app.run_script(SNAPSHOT % (2 * i))
            t0 = wait_for(lambda: (app.state().get("page") or {}).get("snapshot") == 2 * i and
                          app.state()["page"], 5)
            ms, by_name = cpu_ms(app.p.pid, seconds)
            app.run_script(SNAPSHOT % (2 * i + 1))
            t1 = wait_for(lambda: (app.state().get("page") or {}).get("snapshot") == 2 * i + 1
                          and app.state()["page"], 5)
            cpu.append(ms / seconds)
            by_proc.append({k: v / seconds for k, v in by_name.items()})
            if t0 and t1:
                snaps.append((t0, t1))
        return cpu, by_proc, snaps
    finally:
        if cover:
            x.uncover(cover)
        app.stop()


def frame_rates(snaps):
    """Median frames per second over the windows: animation frames the page ran, and frames each
    widget drew (and skipped, its picture unchanged); the page's visibility at the end."""
    rows = []
    for a, b in snaps:
        dt = (b["t"] - a["t"]) / 1000
        if dt <= 0:
            continue
        row = {"animation frames": (b["raf"] - a["raf"]) / dt}
        wa, wb = a.get("widgets"), b.get("widgets")
        if wa and wb:
            for w in ("dial", "sparkline", "equalizer"):
                if wa.get(w) and wb.get(w):
                    row[f"{w} drawn"] = (wb[w]["drawn"] - wa[w]["drawn"]) / dt
                    row[f"{w} skipped"] = (wb[w]["skipped"] - wa[w]["skipped"]) / dt
        rows.append(row)
    keys = [k for k in (rows[0] if rows else {})]
    out = {k: median([r[k] for r in rows if k in r]) for k in keys}
    last = snaps[-1][1] if snaps else {}
    return out, last.get("state"), last.get("visibility")


def close_and_wait_hidden(x, app):
    w = wait_for(lambda: x.window_of(app.p.pid), 30)
    if not w:
        return False
    x.request_close(w)
    return wait_for(lambda: app.state().get("windowHidden") is True, 30) is not None


def measure_shown(a, exe, display, tmp, instance, x, frontend):
    # Today's pages from the tree too, so that both sides are served the same way.
    variants = [("after", os.path.abspath(frontend))]
    if a.before:
        pages = os.path.join(tmp, "pages-before")
        before_pages(frontend, a.before, pages)
        variants.insert(0, (f"before ({a.before})", pages))
    print(f"\nCPU with the window shown (960 x 640), all our processes, ms per second: median of "
          f"{a.shown_windows} windows of {a.shown_seconds:.0f} s per state, after 5 s to settle")
    results = {}
    for state in SHOWN_STATES:
        for label, pages in variants:
            r = shown_state(exe, display, tmp, instance, x, pages, state, a.shown_windows,
                            a.shown_seconds)
            if not r:
                continue
            cpu, by_proc, snaps = r
            rates, vis, changes = frame_rates(snaps)
            results[(state[0], label)] = median(cpu)
            procs = sorted({k for p in by_proc for k in p})
            per = ", ".join(f"{k} {median([p.get(k, 0) for p in by_proc]):.1f}" for k in procs)
            print(f"  {state[0]:<32} {label:<16} {median(cpu):7.1f} ms/s   "
                  f"windows {[round(c, 1) for c in cpu]}")
            print(f"    by process: {per}")
            fr = ", ".join(f"{k} {v:.1f}" for k, v in rates.items())
            print(f"    frames per second: {fr}")
            if state[1] in ("cover", "minimise"):
                print(f"    the page's visibility: {vis}; changes: {changes}")
    aims = {"disconnected, idle": 20, "connected, traffic every second": 60}
    print("\nshown, before -> after (ms of CPU per second):")
    for state in SHOWN_STATES:
        vals = [results.get((state[0], label)) for label, _ in variants]
        text = " -> ".join("n/a" if v is None else f"{v:.1f}" for v in vals)
        aim = f"   (aim: <= {aims[state[0]]} ms/s)" if state[0] in aims else ""
        print(f"  {state[0]:<32} {text}{aim}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--idle", type=float, default=60.0)
    ap.add_argument("--release", type=int, default=10,
                    help="webview_release_seconds for the tray case (the default of the app "
                         "is 300)")
    ap.add_argument("--cpu-runs", type=int, default=3)
    ap.add_argument("--parts", default="start,tray,pairs,cpu,shown",
                    help="which of start, tray, pairs, cpu and shown to run (default: all)")
    ap.add_argument("--shown-seconds", type=float, default=60.0,
                    help="length of one measured window of a shown state")
    ap.add_argument("--shown-windows", type=int, default=7,
                    help="windows measured per shown state (their median is printed)")
    ap.add_argument("--before", default="HEAD",
                    help="git revision whose canvas modules make the pages before the change "
                         "(empty: measure today's pages only)")
    a = ap.parse_args()
    parts = set(a.parts.split(","))
    sys.stdout.reconfigure(line_buffering=True)
    exe = os.path.join(a.build_dir, "bin", "lodestel")
    # The state file is a test hook; a release build has it only when configured with it.
    cache = os.path.join(a.build_dir, "CMakeCache.txt")
    if os.path.exists(cache) and "LODESTEL_TEST_HOOKS:BOOL=ON" not in open(cache).read():
        sys.exit(f"{a.build_dir} is built without the test hooks the measurement reads; "
                 "configure it with -DLODESTEL_TEST_HOOKS=ON and rebuild lodestel")
    bare = os.path.join(a.build_dir, "bin", "bare_webview")
    xvfb, display = start_xvfb()
    tmp = tempfile.mkdtemp(prefix="lodestel-measure-")
    instance = f"measure-{os.getpid()}"
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at start; "
          f"{a.runs} runs (+1 warm-up)")
    try:
        x = X11(display)
        app_rt = os.path.join(tmp, "app")
        bare_dir = os.path.join(tmp, "bare")
        frontend = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend")
        roots = {}
        for name, change in VARIANTS.items():
            roots[name] = os.path.join(tmp, "page-" + name.replace(" ", "-"))
            page_variant(frontend, roots[name], change, linux=name != "Windows font lists")

        am = None
        if "start" in parts:
            # One warm-up each (fonts, caches, data folders), then the measured runs interleaved.
            app_ms, timelines, app_pss = [], [], []
            bare_ms = {"never": [], "default": []}
            bare_pss = []
            part_ms = {name: [] for name in VARIANTS}
            for i in range(a.runs + 1):
                app = App(exe, display, app_rt, ["--ui-smoke"], instance)
                ms = wait_for(app.boot_ms, 60)
                # The page's own timings come right after its first paint.
                wait_for(lambda: app.state().get("page"), 20)
                time.sleep(3)
                pss = total_pss(app.p.pid)
                state = app.state()
                app.stop()
                nms, npss = run_bare(bare, display, bare_dir, "never", stay=True)
                dms, _ = run_bare(bare, display, bare_dir, "default")
                variant_ms = {name: run_bare(bare, display, bare_dir, "never", root)[0]
                              for name, root in roots.items()}
                if i == 0:
                    continue
                if ms:
                    app_ms.append(ms)
                    timelines.append(timeline_of(state))
                    app_pss.append(pss)
                if nms:
                    bare_ms["never"].append(nms)
                    bare_pss.append(npss)
                if dms:
                    bare_ms["default"].append(dms)
                for name, v in variant_ms.items():
                    if v:
                        part_ms[name].append(v)

            am = median(app_ms)
            bm = median(bare_ms["never"])
            print(f"\nfirst paint, median of {len(app_ms)} runs:")
            print(f"  lodestel (bootMs)               {am:7.0f} ms   runs {app_ms}")
            print(f"  bare WebKitGTK, compositing off {bm:7.0f} ms   runs {bare_ms['never']}")
            print(f"  bare WebKitGTK, default policy  {median(bare_ms['default']):7.0f} ms   "
                  f"runs {bare_ms['default']}")
            print(f"  bare WebKitGTK, the app's page  {median(part_ms['as is']):7.0f} ms   "
                  f"runs {part_ms['as is']}   (first frame, no bridge)")
            print(f"  ratio lodestel / bare (same policy) {am / bm:.2f}   (aim: <= 1.25)")

            print(f"\ntimeline of one start, ms since main(), median of {len(timelines)} runs:")
            names = {}
            for t in timelines:
                for k, v in t.items():
                    names.setdefault(k, []).append(v)
            for k, vs in sorted(names.items(), key=lambda kv: median(kv[1])):
                print(f"  {k:<42} {median(vs):7.1f}")
            print(f"  {'first paint reported (bootMs)':<42} {am:7.1f}")

            print(f"\nthe page's own cost by part (the app's page in the bare window, no bridge; "
                  f"first frame, median of {len(part_ms['as is'])} runs):")
            base = median(part_ms["as is"])
            for name, vs in part_ms.items():
                d = "" if name == "as is" else f"   {median(vs) - base:+6.0f} ms against as is"
                print(f"  {name:<16} {median(vs):7.0f} ms{d}   runs {vs}")

            print(f"\nmemory after start, window shown (PSS, median of {len(app_pss)} runs):")
            at, bt = pss_table(app_pss), pss_table(bare_pss)
            for k, v in at.items():
                print(f"  lodestel       {k:<18} {v:7.1f} MB")
            for k, v in bt.items():
                print(f"  bare WebKitGTK {k:<18} {v:7.1f} MB")
            print(f"  lodestel total - bare total {at['total'] - bt['total']:+.1f} MB   "
                  f"(aim: <= +25 MB)")

        if "tray" in parts:
            # The tray: closed to the tray, released, shown again; the same process each round.
            print(f"\ntray: closed to the tray, web view released after {a.release} s "
                  f"(webview_release_seconds), shown again by a second launch; {a.runs} rounds")
            app = App(exe, display, app_rt, ["--ui-smoke"], instance, release=a.release)
            wait_for(app.boot_ms, 60)
            released_pss, reshow_ms, reshow_wall = [], [], []
            for i in range(a.runs):
                trims = app.count("working-set-trimmed")
                if not close_and_wait_hidden(x, app):
                    print("  the window did not close to the tray")
                    break
                if not wait_for(lambda: app.count("working-set-trimmed") > trims, a.release + 60):
                    print("  the web view was not released")
                    break
                time.sleep(2)
                released_pss.append(total_pss(app.p.pid))
                shown = app.count("first-paint-reported")
                t0 = time.monotonic()
                app.second_launch(os.path.join(tmp, "second"))
                if not wait_for(lambda: app.count("first-paint-reported") > shown, 60):
                    print("  no first paint after showing the window again")
                    break
                reshow_wall.append((time.monotonic() - t0) * 1000)
                reshow_ms.append(app.boot_ms())
                wait_for(lambda: app.state().get("windowHidden") is False, 10)
            if released_pss:
                rt = pss_table(released_pss)
                for k, v in rt.items():
                    print(f"  released       {k:<18} {v:7.1f} MB")
                print(f"  show -> first paint (bootMs from the show) {median(reshow_ms):7.0f} ms   "
                      f"runs {reshow_ms}   (aim: <= the cold first paint"
                      + (f", {am:.0f} ms)" if am else ")"))
                print(f"  second launch -> first paint              {median(reshow_wall):7.0f} ms   "
                      f"runs {[round(v) for v in reshow_wall]}")
                print(f"PSS hidden in the tray, web view released: {rt['total']:.1f} MB "
                      f"(aim: <= 60 MB)")
            app.stop()

        if "pairs" in parts:
            # The show after a release against a cold start taken right before it, in the same
            # conditions: a busy machine moves both alike.
            cold, again = [], []
            for i in range(a.runs + 1):
                app = App(exe, display, app_rt, ["--ui-smoke"], instance, release=3)
                c = wait_for(app.boot_ms, 60)
                time.sleep(1)
                ok = close_and_wait_hidden(x, app) and wait_for(
                    lambda: app.count("working-set-trimmed") > 0, 60)
                time.sleep(1)
                shown = app.count("first-paint-reported")
                if ok:
                    app.second_launch(os.path.join(tmp, "second"))
                    ok = wait_for(lambda: app.count("first-paint-reported") > shown, 60)
                r = app.boot_ms()
                app.stop()
                if i and c and ok:
                    cold.append(c)
                    again.append(r)
            print(f"\ncold start and show after a release, in pairs ({len(cold)} pairs):")
            print(f"  cold first paint               {median(cold):7.0f} ms   runs {cold}")
            print(f"  show after release -> paint    {median(again):7.0f} ms   runs {again}   "
                  f"(aim: <= the cold first paint)")

        if "cpu" in parts:
            # CPU while hidden, web view released and kept.
            for label, release in (("released", a.release), ("kept", 0)):
                runs, by_process = [], []
                for _ in range(a.cpu_runs):
                    app = App(exe, display, app_rt, ["--ui-smoke"], instance, release=release)
                    wait_for(app.boot_ms, 60)
                    close_and_wait_hidden(x, app)
                    if release:
                        wait_for(lambda: app.count("working-set-trimmed") > 0, release + 60)
                    time.sleep(5)  # let start-up and release work settle
                    ms, by_name = cpu_ms(app.p.pid, a.idle)
                    runs.append(round(ms))
                    by_process.append(by_name)
                    app.stop()
                print(f"CPU hidden for {a.idle:.0f} s, web view {label}: {median(runs):.0f} ms "
                      f"across our processes (median of {len(runs)}; runs {runs}; aim: <= 20 ms "
                      f"per 60 s)")
                for name in sorted({k for r in by_process for k in r}):
                    print(f"  {name:<18} {median([r.get(name, 0) for r in by_process]):7.1f} ms")
        if "shown" in parts:
            measure_shown(a, exe, display, tmp, instance, x, frontend)
    finally:
        for app in App.started:
            app.stop()
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    sys.exit(main())

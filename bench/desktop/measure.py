#!/usr/bin/env python3
"""Whole-process measurements of the desktop app on a private Xvfb display.

  bench/desktop/measure.py <build-dir> [--runs N] [--idle SECONDS]

Prints, for the same machine and run:
  - start-up to first paint: the app's bootMs against bare_webview (a bare WebKitGTK window
    loading a small static page from a custom scheme), medians over N runs, and their ratio;
  - resident memory (RSS and PSS) of the app process and of its WebKit helper processes after
    start;
  - CPU time used by the app and its helpers while hidden in the tray for --idle seconds.
The app runs in simulation mode with an isolated runtime directory and reports its state through
the test-only LODESTEL_TEST_STATE_FILE, so the build must be configured with
-DLODESTEL_TEST_HOOKS=ON (a release build leaves the hooks out by default).
"""
import argparse
import json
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


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except OSError:
        return 0


def wait_for(cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(0.05)
    return None


class App:
    def __init__(self, exe, display, runtime, args, instance):
        self.runtime = runtime
        self.state_file = os.path.join(runtime, "test-state.json")
        if os.path.exists(self.state_file):
            os.remove(self.state_file)
        env = dict(os.environ, DISPLAY=display, ZELQ_RUNTIME_DIR=runtime,
                   ZELQ_TEST_INSTANCE_ID=instance, LODESTEL_TEST_STATE_FILE=self.state_file)
        env.pop("WAYLAND_DISPLAY", None)
        self.p = subprocess.Popen([exe] + args, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

    def boot_ms(self):
        try:
            with open(self.state_file) as f:
                return json.load(f)["state"]["bootMs"]
        except (OSError, ValueError, KeyError):
            return 0

    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(20)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--idle", type=float, default=30.0)
    a = ap.parse_args()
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
    try:
        app_rt = os.path.join(tmp, "app")
        bare_dir = os.path.join(tmp, "bare")
        # One warm-up each (fonts, caches, data folders), then the measured runs interleaved.
        bare_ms = {"never": [], "default": [], "page": []}
        frontend = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "frontend")
        app_ms = []
        for i in range(a.runs + 1):
            app = App(exe, display, app_rt, ["--ui-smoke"], instance)
            ms = wait_for(app.boot_ms, 60)
            app.stop()
            for hw in ("never", "default", "page"):
                extra = ["--root", frontend] if hw == "page" else []
                out = subprocess.run([bare, "--data-dir", bare_dir,
                                      "--hw", "never" if hw == "page" else hw] + extra,
                                     env=dict(os.environ, DISPLAY=display), capture_output=True,
                                     text=True, timeout=60).stdout
                v = [int(l.split("=")[1]) for l in out.splitlines()
                     if l.startswith("first_paint_ms=")]
                if i > 0 and v:
                    bare_ms[hw].append(v[0])
            if i > 0 and ms:
                app_ms.append(ms)
        am = statistics.median(app_ms)
        bm = statistics.median(bare_ms["never"])
        bd = statistics.median(bare_ms["default"])
        print(f"first paint, median of {len(app_ms)} runs:")
        print(f"  lodestel (bootMs)               {am:7.0f} ms   runs {app_ms}")
        print(f"  bare WebKitGTK, compositing off {bm:7.0f} ms   runs {bare_ms['never']}")
        print(f"  bare WebKitGTK, default policy  {bd:7.0f} ms   runs {bare_ms['default']}")
        bp = statistics.median(bare_ms["page"])
        print(f"  bare WebKitGTK, the app's page  {bp:7.0f} ms   runs {bare_ms['page']}"
              "   (first frame, no bridge)")
        print(f"  ratio lodestel / bare (same policy) {am / bm:.2f}")

        # Memory after start, window shown.
        app = App(exe, display, app_rt, ["--ui-smoke"], instance)
        wait_for(app.boot_ms, 60)
        time.sleep(3)
        print("resident memory after start (window shown):")
        total_rss = total_pss = 0
        for pid in descendants(app.p.pid):
            rss, pss = mem_kb(pid)
            total_rss += rss
            total_pss += pss
            print(f"  {proc_name(pid):<22} RSS {rss / 1024:6.1f} MB   PSS {pss / 1024:6.1f} MB")
        print(f"  {'total':<22} RSS {total_rss / 1024:6.1f} MB   PSS {total_pss / 1024:6.1f} MB")
        app.stop()

        # CPU while hidden in the tray.
        app = App(exe, display, app_rt, ["--ui-smoke", "--minimized"], instance)
        wait_for(lambda: os.path.isdir(os.path.join(app_rt, "tray")), 60)
        time.sleep(5)  # let start-up work settle
        pids = descendants(app.p.pid)
        before = sum(cpu_ticks(p) for p in pids)
        time.sleep(a.idle)
        pids = descendants(app.p.pid)
        after = sum(cpu_ticks(p) for p in pids)
        hz = os.sysconf("SC_CLK_TCK")
        print(f"CPU while hidden for {a.idle:.0f} s: {(after - before) / hz * 1000:.0f} ms "
              f"across {len(pids)} processes")
        app.stop()
    finally:
        xvfb.terminate()
        xvfb.wait()
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    sys.exit(main())

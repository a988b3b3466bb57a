#!/usr/bin/env python3
"""Nothing lost under web load: a real vorblin-monitor records a continuous
sine from a private PulseAudio null sink while 50 clients fetch the pages,
the API and the live stream from vorblin-web, one client stalls mid-stream,
and the web server is killed (SIGKILL) and started again. Afterwards the
monitor's segments, joined, must be one unbroken sine: no sample lost or
doubled anywhere, at a segment boundary least of all.

Usage: load_e2e.py VORBLIN_MONITOR VORBLIN_WEB WORK
"""
import array
import glob
import http.client
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import wait_for  # noqa: E402

MONITOR, WEB, WORK = sys.argv[1:4]
RATE, HZ = 44100, 441  # a period of exactly 100 samples
run = e2e.Run(WORK)
check = run.check


def env():
    return run.pulse_env(QT_QPA_PLATFORM="offscreen")


def start_web(out, n):
    log = os.path.join(WORK, "web%d.log" % n)
    p = run.start([WEB, "--out", out, "--listen", "127.0.0.1:0", "--max-connections", "200"], log)
    return p, e2e.web_port(log)


class Clients:
    """50 clients: 40 fetch pages and API answers in a loop, 10 read the
    live stream. They follow the server to its new port after a restart."""

    def __init__(self):
        self.port = None
        self.stop = False
        self.ok = 0
        self.errors = 0
        self.lock = threading.Lock()

    def fetcher(self, i):
        paths = ["/", "/colony/7", "/api/colonies", "/api/colonies/7/bands", "/api/colonies/7/segments",
                 "/api/colonies/7/events", "/metrics", "/static/colony.js"]
        while not self.stop:
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
                c.request("GET", paths[i % len(paths)])
                r = c.getresponse()
                r.read()
                c.close()
                with self.lock:
                    self.ok += 1
            except Exception:
                with self.lock:
                    self.errors += 1
                time.sleep(0.2)
            i += 1

    def streamer(self):
        while not self.stop:
            try:
                s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                s.sendall(b"GET /api/colonies/7/live HTTP/1.1\r\nHost: x\r\n\r\n")
                while not self.stop:
                    if not s.recv(65536):
                        break
                s.close()
            except Exception:
                time.sleep(0.2)

    def start(self):
        self.threads = [threading.Thread(target=self.fetcher, args=(i,), daemon=True) for i in range(40)]
        self.threads += [threading.Thread(target=self.streamer, daemon=True) for _ in range(10)]
        for t in self.threads:
            t.start()


def decode(path):
    raw = subprocess.run(["sox", path, "-t", "raw", "-e", "signed", "-b", "16", "-L", "-"], capture_output=True,
                         check=True).stdout
    a = array.array("h")
    a.frombytes(raw)
    if sys.byteorder == "big":
        a.byteswap()
    return a


def main():
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(os.path.join(WORK, "run"), mode=0o700)
    out = os.path.join(WORK, "out")
    os.makedirs(out)
    tone = os.path.join(WORK, "sine.wav")
    subprocess.run(["sox", "-n", "-r", str(RATE), "-c", "1", "-b", "16", tone, "synth", "120", "sine", str(HZ),
                    "vol", "0.9"], check=True)
    run.start_pulse()
    run.play(tone)
    mlog = os.path.join(WORK, "monitor.log")
    monitor = run.start([MONITOR, "--out", out, "--colony", "7", "--segment", "3s"], mlog, env())
    web, port = start_web(out, 1)
    check(port is not None, "vorblin-web is listening")
    wait_for(lambda: os.path.exists(os.path.join(out, "7", "live.sock")), 15)

    clients = Clients()
    clients.port = port
    clients.start()
    # The stalled client: asks for the stream and never reads it.
    stalled = socket.create_connection(("127.0.0.1", port))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall(b"GET /api/colonies/7/live HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(6)
    web.send_signal(signal.SIGKILL)
    web.wait()
    time.sleep(1)
    web, port = start_web(out, 2)
    check(port is not None, "vorblin-web starts again after being killed")
    clients.port = port
    time.sleep(8)
    clients.stop = True
    stalled.close()
    check(clients.ok > 100, "the clients were served (%d answers, %d failed tries)" % (clients.ok, clients.errors))
    monitor.send_signal(signal.SIGTERM)
    check(monitor.wait(30) == 0, "the monitor stops cleanly")
    web.send_signal(signal.SIGTERM)
    web.wait(20)

    files = sorted(glob.glob(os.path.join(out, "7", "*", "*.flac")))
    check(len(files) >= 5, "segments were recorded (%d)" % len(files))
    joined = array.array("h")
    for i, f in enumerate(files):
        samples = decode(f)
        if i + 1 < len(files):
            check(len(samples) == 3 * RATE, "%s holds 3 s" % os.path.basename(f))
        joined.extend(samples)
    # x[n] = 2 cos(w) x[n-1] - x[n-2] for a sine: away from the silence
    # before the player's first sound, any lost or doubled sample breaks it
    # by at least A w^2 (about 115 here, at a peak) against the rounding's
    # few units.
    c = 2 * math.cos(2 * math.pi * HZ / RATE)
    first = next((i for i in range(len(joined)) if abs(joined[i]) > 20000), None)
    check(first is not None, "the recording holds the sine")
    worst, where = 0.0, -1
    for n in range((first or 0) + 2, len(joined)):
        r = abs(joined[n] - c * joined[n - 1] + joined[n - 2])
        if r > worst:
            worst, where = r, n
    check(worst < 40, "one unbroken sine over %.1f s in %d segments (largest step %.1f at sample %d)" %
          ((len(joined) - (first or 0)) / RATE, len(files), worst, where))
    check("lost" not in open(mlog).read(), "the monitor's log reports no loss")
    return run.finish()


if __name__ == "__main__":
    run.main(main)

#!/usr/bin/env python3
"""vorblin-web against a monitors' folder laid out here: the JSON API, the
pages' languages, and every refusal (paths, links, methods, tokens, header
size, slow clients). Nothing outside the folder may be read.

Usage: web_api_test.py VORBLIN_WEB
"""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import datetime

WEB = sys.argv[1]
failures = []
SECRET = "SECRET-OUTSIDE-THE-FOLDER"


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def utc(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)


def lay_out(root):
    out = os.path.join(root, "out")
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    today = now.strftime("%Y-%m-%d")
    with open(os.path.join(root, "secret.flac"), "w") as f:
        f.write(SECRET)
    c = os.path.join(out, "7")
    os.makedirs(os.path.join(c, today))
    status = {"colony": "7", "state": "recording", "since": utc(now), "updated": utc(now), "device": "default",
              "rate": 44100, "segment": None, "samples_today": 441000, "samples_lost_today": 12,
              "free_bytes": 987654321, "last_band_row": utc(now), "bands_file": "bands-%s.csv" % today,
              "events_file": "events-%s.csv" % today, "timezone": "UTC", "interval": 1.0, "version": "1.0.0",
              "pid": 1}
    with open(os.path.join(c, "status.json"), "w") as f:
        json.dump(status, f)
    with open(os.path.join(c, "bands-%s.csv" % today), "w") as f:
        f.write("file,colony,utc,time_s,blocks,ventilation,hum,piping,high,total\n")
        start = now - datetime.timedelta(seconds=300)
        for i in range(300):
            if 100 <= i < 160:
                continue  # the gap
            f.write("7_x.flac,7,%s,%d,86,-40.00,-30.00,-50.00,-60.00,-28.50\n" %
                    (utc(start + datetime.timedelta(seconds=i)), i))
    with open(os.path.join(c, "events-%s.csv" % today), "w") as f:
        f.write("utc,event,detail\n%s,started,\"version=1.0.0; device=default; rate=44100\"\n" % utc(now))
    seg = "7_%sZ.flac" % now.strftime("%Y-%m-%dT%H-%M-%S")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", os.path.join(c, today, seg), "synth", "2",
                    "sine", "440"], check=True)
    # Links placed in the folder, pointing out of it.
    os.symlink(os.path.join(root, "secret.flac"), os.path.join(c, today, "7_link.flac"))
    os.symlink(os.path.join(root, "secret.flac"), os.path.join(c, "events-2026-01-01.csv"))
    os.symlink(os.path.join(root, "secret.flac"), os.path.join(c, "timeline-2026-01-01.png"))
    os.symlink(root, os.path.join(out, "evil"))
    os.makedirs(os.path.join(root, "elsewhere"))
    with open(os.path.join(root, "elsewhere", "status.json"), "w") as f:
        f.write(SECRET)
    os.symlink(os.path.join(root, "elsewhere"), os.path.join(out, "elsewhere"))
    return out, today, seg


class Server:
    def __init__(self, args, expect_start=True):
        self.proc = subprocess.Popen([WEB] + args, stderr=subprocess.PIPE, text=True)
        self.port = None
        self.log = []
        if not expect_start:
            return
        deadline = time.time() + 10
        while time.time() < deadline:
            line = self.proc.stderr.readline()
            if not line:
                break
            self.log.append(line)
            m = re.search(r"serving .* at https?://[^ ]*:(\d+)/", line)
            if m:
                self.port = int(m.group(1))
                return
        raise RuntimeError("vorblin-web did not start: " + "".join(self.log))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


def request(host, port, method, path, headers=None, body=None):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    conn.putrequest(method, path, skip_accept_encoding=True)
    for k, v in (headers or {}).items():
        conn.putheader(k, v)
    if body is not None:
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body.encode() if body is not None else None)
    r = conn.getresponse()
    data = r.read() if method != "HEAD" else b""
    conn.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def raw(host, port, data, wait=5):
    s = socket.create_connection((host, port), timeout=wait)
    s.sendall(data)
    got = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
    except socket.timeout:
        pass
    s.close()
    return got


def main():
    root = tempfile.mkdtemp(prefix="vorblin-web-test-")
    try:
        out, today, seg = lay_out(root)
        server = Server(["--out", out, "--listen", "127.0.0.1:0", "--idle-timeout", "2"])
        H, P = "127.0.0.1", server.port
        bodies = []

        def get(path, headers=None, method="GET", body=None):
            s, h, d = request(H, P, method, path, headers, body)
            bodies.append(d)
            return s, h, d

        # The API.
        s, h, d = get("/api/colonies")
        colonies = json.loads(d)
        check(s == 200 and [c["colony"] for c in colonies] == ["7"], "/api/colonies lists 7 only, not the links")
        check(colonies[0]["state"] == "recording", "colony 7 is recording")
        check(colonies[0]["samples_lost_today"] == 12 and colonies[0]["free_bytes"] == 987654321,
              "lost samples and free space come from the status")
        s, h, d = get("/api/colonies/7/status")
        check(s == 200 and json.loads(d)["shown_state"] == "recording", "status")
        s, h, d = get("/api/colonies/7/bands?from=%s&to=%s" % (
            utc(datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=400)),
            utc(datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=10))) + "&points=20000")
        b = json.loads(d)
        times = [r[0] for r in b["rows"]]
        gaps = sum(1 for a, c in zip(times, times[1:]) if c - a > 1.5 * b["step_ms"])
        check(s == 200 and len(b["rows"]) == 240 and gaps == 1 and b["bands"][1] == "hum",
              "bands: 240 rows with one gap (%d rows, %d gaps)" % (len(b["rows"]), gaps))
        s, h, d = get("/api/colonies/7/events?date=" + today)
        check(s == 200 and json.loads(d)["events"][0]["event"] == "started", "events")
        s, h, d = get("/api/colonies/7/segments?date=" + today)
        segs = json.loads(d)["segments"]
        check(s == 200 and [x["name"] for x in segs] == [seg], "segments: the real one, not the link")
        check(abs(segs[0]["seconds"] - 2.0) < 1e-6 and segs[0]["bytes"] == os.path.getsize(
            os.path.join(out, "7", today, seg)), "segment length and size")
        s, h, d = get(segs[0]["url"])
        check(s == 200 and h["content-type"] == "audio/flac" and d[:4] == b"fLaC", "segment download")
        s, h, d = get(segs[0]["url"], {"Range": "bytes=0-9"})
        check(s == 206 and len(d) == 10 and h.get("content-range", "").startswith("bytes 0-9/"), "byte range")
        s, h, d = get(segs[0]["url"], {"Range": "bytes=999999-"})
        check(s == 416, "range beyond the end: 416")
        s, h, d = get(segs[0]["url"] + "?download=1")
        check(s == 200 and "attachment" in h.get("content-disposition", ""), "download as attachment")
        s, h, d = get("/metrics")
        text = d.decode()
        check(s == 200 and 'vorblin_colony_up{colony="7"} 1' in text and
              'vorblin_band_level_db{colony="7",band="total"} -28.50' in text and
              'vorblin_samples_lost_today{colony="7"} 12' in text, "metrics")

        # Pages, languages, headers.
        s, h, d = get("/", {"Accept-Language": "cs-CZ,cs;q=0.9,en;q=0.8"})
        check(s == 200 and "Včelnice" in d.decode(), "Czech for a Czech browser")
        s, h, d = get("/colony/7", {"Accept-Language": "en-GB,en;q=0.9,cs;q=0.5"})
        check(s == 200 and "Live spectrogram" in d.decode(), "English for an English browser")
        csp = h.get("content-security-policy", "")
        check("script-src 'self'" in csp and "unsafe-inline" not in csp and "default-src 'none'" in csp,
              "CSP without inline scripts")
        check(h.get("x-content-type-options") == "nosniff", "nosniff")
        check("<script>" not in d.decode() and "onclick" not in d.decode(), "no inline script in the page")
        s, h, d = get("/api/colonies", {"Origin": "http://evil.example"})
        check(not any(k.startswith("access-control-") for k in h), "no CORS headers")
        s, h, d = get("/", method="HEAD")
        check(s == 200 and d == b"", "HEAD")

        # Refusals: (method, path, statuses allowed).
        cases = [
            ("GET", "/api/colonies/8/status", {404}),
            ("GET", "/api/colonies/evil/status", {404}),
            ("GET", "/api/colonies/elsewhere/status", {404}),
            ("GET", "/colony/evil", {404}),
            ("GET", "/api/colonies/7/../7/status", {400}),
            ("GET", "/api/colonies/7/%2e%2e/7/status", {400}),
            ("GET", "/api/colonies/7%2F..%2F..%2Fevil/status", {400, 404}),
            ("GET", "/files/7/%s/..%%2F..%%2F..%%2Fsecret.flac" % today, {400, 404}),
            ("GET", "/files/7/%s/../../../secret.flac" % today, {400}),
            ("GET", "/files/7/%s/7_link.flac" % today, {404}),
            ("GET", "/files/7/%s/unlisted.flac" % today, {404}),
            ("GET", "/files/7/2026-01-01/" + seg, {404}),
            ("GET", "/files/evil/out/7/%s/%s" % (today, seg), {404}),
            ("GET", "/api/colonies/7/events?date=2026-01-01", {200}),  # a link: read as nothing
            ("GET", "/api/colonies/7/timeline?date=2026-01-01", {404}),
            ("GET", "/api/colonies/7/events?date=../../x", {400}),
            ("GET", "/api/colonies/7/events?date=2026-13-01", {400}),
            ("GET", "/api/colonies/7/bands?from=yesterday", {400}),
            ("GET", "/static/../store.cpp", {400}),
            ("GET", "/static/nothing.js", {404}),
            ("GET", "//etc/passwd", {400}),
            ("GET", "/nothing", {404}),
        ]
        for method in ("POST", "PUT", "DELETE", "PATCH", "OPTIONS"):
            for path in ("/", "/api/colonies", "/api/colonies/7/status", "/login"):
                cases.append((method, path, {405}))
        for method, path, allowed in cases:
            s, h, d = get(path, method=method, body="x=1" if method in ("POST", "PUT", "PATCH") else None)
            check(s in allowed, "%s %s -> %d" % (method, path, s))
            if s == 405:
                check(h.get("allow") == "GET, HEAD", "%s %s says what is allowed" % (method, path))
        s, h, d = get("/api/colonies/7/events?date=2026-01-01")
        check(json.loads(d)["events"] == [], "a linked event log is not read")

        # Oversized headers.
        got = raw(H, P, b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        check(got.startswith(b"HTTP/1.1 431") or got.startswith(b"HTTP/1.1 413"),
              "oversized headers refused: %r" % got[:30])

        # A client that sends a byte every 1.5 s, never idle for the 2 s idle
        # time, is still dropped: its request must be whole within 10 s.
        s = socket.create_connection((H, P), timeout=20)
        start = time.time()
        closed = False
        for ch in b"GET / HTTP/1.1\r\nHost: x\r\n":
            try:
                s.sendall(bytes([ch]))
            except OSError:
                closed = True
                break
            s.settimeout(1.5)
            try:
                if s.recv(100) == b"":
                    closed = True
                    break
            except socket.timeout:
                pass
            except OSError:
                closed = True
                break
            if time.time() - start > 20:
                break
        s.close()
        check(closed and time.time() - start < 14, "a slow client is dropped (after %.1f s)" % (time.time() - start))

        # The live stream answers at once, also without a monitor.
        # And one that sends nothing at all goes after the idle time.
        start = time.time()
        got = raw(H, P, b"", wait=10)
        check(got == b"" and time.time() - start < 5, "a silent client is dropped (after %.1f s)" % (time.time() - start))

        s2 = socket.create_connection((H, P), timeout=5)
        s2.sendall(b"GET /api/colonies/7/live HTTP/1.1\r\nHost: x\r\n\r\n")
        got = b""
        deadline = time.time() + 5
        while b'"live":false' not in got and time.time() < deadline:
            got += s2.recv(4096)
        s2.close()
        check(b"text/event-stream" in got and b'"live":false' in got, "live stream says no monitor answers")

        check(not any(SECRET.encode() in b for b in bodies), "nothing outside the folder was sent")
        check(server.stop() == 0, "stops cleanly on SIGTERM")

        # Any address but 127.0.0.1 needs a token (127.0.0.2 stands for one).
        p = subprocess.run([WEB, "--out", out, "--listen", "127.0.0.2:0"], capture_output=True, text=True, timeout=10)
        check(p.returncode == 2 and "--token-file" in p.stderr, "127.0.0.2 without a token is refused")
        short = os.path.join(root, "short")
        with open(short, "w") as f:
            f.write("abc123\n")
        p = subprocess.run([WEB, "--out", out, "--listen", "127.0.0.2:0", "--token-file", short],
                           capture_output=True, text=True, timeout=10)
        check(p.returncode == 2 and "too short" in p.stderr, "a short token is refused")
        open_server = Server(["--out", out, "--listen", "127.0.0.2:0", "--no-auth"])
        check(any("--no-auth" in line for line in open_server.log), "--no-auth is logged at the start")
        s, h, d = request("127.0.0.2", open_server.port, "GET", "/api/colonies")
        check(s == 200, "--no-auth serves")
        open_server.stop()

        token = "0123456789abcdef0123456789abcdef0123456789abcdef"
        tf = os.path.join(root, "token")
        with open(tf, "w") as f:
            f.write(token + "\n")
        ts = Server(["--out", out, "--listen", "127.0.0.2:0", "--token-file", tf])
        T = ("127.0.0.2", ts.port)
        s, h, d = request(*T, "GET", "/api/colonies")
        check(s == 401 and "bearer" in h.get("www-authenticate", "").lower(), "no token: 401")
        s, h, d = request(*T, "GET", "/api/colonies", {"Authorization": "Bearer " + token[:-1] + "0"})
        check(s == 401, "wrong token: 401")
        s, h, d = request(*T, "GET", "/api/colonies", {"Authorization": "Bearer " + token})
        check(s == 200, "right token: 200")
        s, h, d = request(*T, "GET", "/metrics")
        check(s == 401, "metrics need the token too")
        s, h, d = request(*T, "GET", "/")
        check(s == 303 and h.get("location") == "/login", "a page sends the browser to the login")
        s, h, d = request(*T, "POST", "/login", {"Content-Type": "application/x-www-form-urlencoded"},
                          "token=wrong")
        check(s == 403 and "set-cookie" not in h, "a wrong login gets no cookie")
        s, h, d = request(*T, "POST", "/login", {"Content-Type": "application/x-www-form-urlencoded",
                                                  "Origin": "http://evil.example"}, "token=" + token)
        check(s == 403 and "set-cookie" not in h, "a login from another site is refused")
        s, h, d = request(*T, "POST", "/login", {"Content-Type": "application/x-www-form-urlencoded",
                                                  "Host": "127.0.0.2:%d" % ts.port,
                                                  "Origin": "http://127.0.0.2:%d" % ts.port}, "token=" + token)
        cookie = h.get("set-cookie", "")
        check(s == 303 and "HttpOnly" in cookie and "SameSite=Strict" in cookie, "login sets the cookie: " + cookie)
        session = cookie.split(";")[0]
        s, h, d = request(*T, "GET", "/colony/7", {"Cookie": session})
        check(s == 200, "the cookie opens the pages")
        s, h, d = request(*T, "GET", "/api/colonies", {"Cookie": "vorblin_session=" + "0" * 64})
        check(s == 401, "a made-up cookie does not")
        s, h, d = request(*T, "DELETE", "/api/colonies", {"Authorization": "Bearer " + token})
        check(s == 405, "the token does not allow DELETE")
        ts.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    if failures:
        print("%d checks failed:" % len(failures))
        for f in failures:
            print("  " + f)
        sys.exit(1)
    print("all checks passed")


if __name__ == "__main__":
    main()

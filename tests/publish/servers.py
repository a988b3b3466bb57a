"""Real servers for vorblin-publish's tests, on 127.0.0.1 only: Mosquitto (with
a password file, optionally TLS with a certificate made by openssl here),
InfluxDB 1.x with a generated configuration, and small local HTTP receivers.
Every port is chosen free at run time, every data folder is private, and
every process is ended by its own id when the test ends."""

import base64
import http.server
import json
import os
import pwd
import signal
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, seconds=20):
    end = time.time() + seconds
    while time.time() < end:
        if proc.poll() is not None:
            raise RuntimeError("server ended with %s" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("port %d not open after %d s" % (port, seconds))


def wait_for(predicate, seconds, what):
    end = time.time() + seconds
    while time.time() < end:
        if predicate():
            return
        time.sleep(0.1)
    raise AssertionError("timed out after %d s waiting for %s" % (seconds, what))


class Process:
    """A child process with its output in a log file."""

    def __init__(self, args, log, env=None):
        self.args = args
        self.log = log
        self.env = env
        self.proc = None

    def start(self):
        with open(self.log, "ab") as out:
            self.proc = subprocess.Popen(self.args, stdout=out, stderr=subprocess.STDOUT, env=self.env,
                                         start_new_session=True)
        return self

    def send(self, sig):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, seconds=15):
        if not self.proc:
            return None
        self.send(sig)
        try:
            self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def output(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return f.read()


def make_certificate(folder):
    """A self-signed certificate authority and a server certificate for
    127.0.0.1 signed by it."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.crt")
    key, csr, crt = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.crt"))
    ext = os.path.join(folder, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
                    "-days", "2", "-subj", "/CN=vorblin test CA"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", crt, "-days", "2", "-extfile", ext], **quiet)
    return ca, crt, key


class Mosquitto:
    """Debian's mosquitto with persistence (so that a subscriber's session and
    its queued messages survive the broker's restart), optionally with a
    password file and TLS."""

    def __init__(self, folder, users=None, tls=False):
        self.folder = os.path.join(folder, "mosquitto")
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_port()
        self.tls = tls
        self.ca = None
        lines = ["listener %d 127.0.0.1" % self.port,
                 "persistence true",
                 "persistence_location %s/" % self.folder,
                 "autosave_interval 1",
                 "max_queued_messages 100000",
                 "log_dest stderr",
                 "log_type error",
                 "log_type warning",
                 # Run as whoever runs the test: as root, mosquitto would
                 # otherwise become the user mosquitto, which cannot read the
                 # private folder.
                 "user %s" % pwd.getpwuid(os.getuid()).pw_name]
        if users:
            pw = os.path.join(self.folder, "passwords")
            open(pw, "w").close()
            for user, password in users.items():
                subprocess.run(["mosquitto_passwd", "-b", pw, user, password], check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.chmod(pw, 0o600)
            lines += ["allow_anonymous false", "password_file %s" % pw]
        else:
            lines += ["allow_anonymous true"]
        if tls:
            self.ca, crt, key = make_certificate(self.folder)
            lines += ["cafile %s" % self.ca, "certfile %s" % crt, "keyfile %s" % key]
        self.conf = os.path.join(self.folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.process = None

    def start(self):
        self.process = Process(["mosquitto", "-c", self.conf], os.path.join(self.folder, "log")).start()
        wait_port(self.port, self.process.proc)
        return self

    def stop(self, sig=signal.SIGTERM):
        if self.process:
            self.process.stop(sig)

    def url(self):
        return ("mqtts://127.0.0.1:%d" if self.tls else "mqtt://127.0.0.1:%d") % self.port


class Subscriber:
    """mosquitto_sub with a persistent session (clean session off, QoS 1), so
    that it misses nothing while the broker is away; every message on one
    line: topic, retain flag, payload."""

    def __init__(self, broker, folder, topic, user=None, password=None, name="sub"):
        self.log = os.path.join(folder, name + ".txt")
        args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-q", "1",
                "-c", "-i", "vorblin-test-" + name + "-" + str(os.getpid()), "-F", "%t %r %p"]
        if user:
            args += ["-u", user, "-P", password]
        if broker.tls:
            args += ["--cafile", broker.ca]
        self.args = args
        self.process = None

    def start(self):
        self.process = Process(self.args, self.log).start()
        return self

    def stop(self):
        if self.process:
            self.process.stop()

    def messages(self):
        """(topic, retained, payload) of every message so far."""
        out = []
        try:
            with open(self.log, encoding="utf-8") as f:
                for line in f:
                    if not line.endswith("\n"):
                        break
                    topic, retained, payload = line[:-1].split(" ", 2)
                    out.append((topic, retained == "1", payload))
        except FileNotFoundError:
            pass
        return out


def retained(broker, topic, user=None, password=None):
    """(topic, retained, payload) of the retained messages under `topic`, as a
    new subscriber gets them."""
    args = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(broker.port), "-t", topic, "-W", "2",
            "-F", "%t %r %p"]
    if user:
        args += ["-u", user, "-P", password]
    if broker.tls:
        args += ["--cafile", broker.ca]
    r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    out = []
    for line in r.stdout.splitlines():
        t, flag, payload = line.split(" ", 2)
        out.append((t, flag == "1", payload))
    return out


class Influx:
    """Debian's influxd (1.x) with its own configuration: private meta, data
    and WAL folders, free ports for HTTP and RPC, both on 127.0.0.1, and
    authentication on (an admin user made at the first start)."""

    def __init__(self, folder, user="admin", password="admin-pw", db="hives"):
        self.folder = os.path.join(folder, "influx")
        os.makedirs(self.folder, exist_ok=True)
        self.port = free_port()
        self.rpc = free_port()
        self.user, self.password, self.db = user, password, db
        self.conf = os.path.join(self.folder, "influxdb.conf")
        with open(self.conf, "w") as f:
            f.write("""reporting-disabled = true
bind-address = "127.0.0.1:{rpc}"
[meta]
  dir = "{d}/meta"
[data]
  dir = "{d}/data"
  wal-dir = "{d}/wal"
  query-log-enabled = false
[coordinator]
[retention]
  enabled = false
[http]
  bind-address = "127.0.0.1:{port}"
  auth-enabled = true
  log-enabled = false
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
[subscriber]
  enabled = false
""".format(rpc=self.rpc, d=self.folder, port=self.port))
        self.process = None
        self.made = False

    def start(self):
        self.process = Process(["influxd", "-config", self.conf], os.path.join(self.folder, "log")).start()
        wait_port(self.port, self.process.proc)
        wait_for(self._ping, 20, "influxd to answer")
        if not self.made:
            self.query("CREATE USER %s WITH PASSWORD '%s' WITH ALL PRIVILEGES" % (self.user, self.password),
                       auth=False, db=None)
            self.query("CREATE DATABASE " + self.db, db=None)
            self.made = True
        return self

    def _ping(self):
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/ping" % self.port, timeout=1)
            return True
        except OSError:
            return False

    def stop(self, sig=signal.SIGTERM):
        if self.process:
            self.process.stop(sig)

    def write_url(self):
        return "http://127.0.0.1:%d/write?db=%s" % (self.port, self.db)

    def query(self, q, auth=True, db="default"):
        params = {"q": q}
        if db:
            params["db"] = self.db if db == "default" else db
        req = urllib.request.Request("http://127.0.0.1:%d/query" % self.port,
                                     data=urllib.parse.urlencode(params).encode(), method="POST")
        if auth:
            token = base64.b64encode(("%s:%s" % (self.user, self.password)).encode()).decode()
            req.add_header("Authorization", "Basic " + token)
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read())

    def series(self, q):
        """The rows of the first series of a query, as dicts."""
        result = self.query(q)["results"][0]
        rows = []
        for s in result.get("series", []):
            for v in s["values"]:
                rows.append(dict(zip(s["columns"], v)))
        return rows


class Receiver:
    """A small HTTP server on 127.0.0.1 that keeps what is POSTed to it and
    answers with the status given by `answer` (a function of the number of
    requests so far and the request's body)."""

    def __init__(self, answer=lambda n, body: 204):
        self.requests = []
        self.answer = answer
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8")
                with outer.lock:
                    n = len(outer.requests)
                    status = outer.answer(n, body)
                    outer.requests.append((self.path, dict(self.headers), body, status))
                self.send_response(status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def taken(self):
        with self.lock:
            return list(self.requests)


BANDS = ["ventilation", "hum", "piping", "high", "total"]


def level(colony_index, i, band):
    """A band level as the monitor writes it: two decimals, some rows without
    energy."""
    if (i + band) % 17 == 0:
        return "-200.00"
    return "%.2f" % (-(10 + ((i * 37 + band * 11 + colony_index * 7) % 900) / 10.0))


class BandWriter:
    """Appends band rows to OUT/LABEL/bands-DATE.csv as the monitor does: each
    row whole with one write(2) and fdatasync."""

    def __init__(self, out, label, index=0, start_ms=1797500000000):
        self.dir = os.path.join(out, label)
        os.makedirs(self.dir, exist_ok=True)
        self.label, self.index, self.start_ms = label, index, start_ms
        self.rows = []   # (utc text, {band: text}, blocks)
        self.fd = None
        self.name = None

    def open(self, name):
        if self.fd is not None:
            os.close(self.fd)
        self.name = name
        path = os.path.join(self.dir, name)
        new = not os.path.exists(path)
        self.fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        if new:
            os.write(self.fd, ("file,colony,utc,time_s,blocks," + ",".join(BANDS) + "\n").encode())

    def append(self, n=1, whole=False):
        """n rows, each with its own write and fdatasync as the monitor
        writes them; with `whole`, all in one write (a backlog made fast)."""
        if self.fd is None:
            self.open("bands-%s.csv" % utc_date(self.start_ms))
        lines = []
        for _ in range(n):
            i = len(self.rows)
            ms = self.start_ms + i * 1000
            utc = utc_text(ms)
            levels = {b: level(self.index, i, k) for k, b in enumerate(BANDS)}
            line = "%s_x.flac,%s,%s,%d,86,%s\n" % (self.label, self.label, utc, i,
                                                   ",".join(levels[b] for b in BANDS))
            if whole:
                lines.append(line)
            else:
                os.write(self.fd, line.encode())
                os.fdatasync(self.fd)
            self.rows.append((utc, levels, 86))
        if lines:
            os.write(self.fd, "".join(lines).encode())
            os.fdatasync(self.fd)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def utc_text(ms):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)


def utc_date(ms):
    return time.strftime("%Y-%m-%d", time.gmtime(ms // 1000))


def influx_time(utc):
    """InfluxDB's RFC 3339 answer for a time written with whole seconds."""
    return utc.replace(".000Z", "Z")

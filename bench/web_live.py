#!/usr/bin/env python3
"""The live-view figure: one 1080p H.264 camera (NetCamera.so in the real
core) watched live through Web.so by N clients at once, beside the same
stream served by ffmpeg to one client, as an operator could run instead.

    bench/web_live.py [--results=PATH] [--cache=DIR] [--seconds=S]
                      [--clients=1,10,50] [--smoke] BUILD_DIR

BUILD_DIR is a build tree with core/dvrcore, sample-plugins/{NetCamera,
Web}.so and tools/test_camera/test-camera (the release build is the one
measured). The clip is that of bench/media_recording.py, kept in DIR.
--results=PATH appends rows "figure,subject,value,unit"; --smoke runs 1 and
2 clients for 5 seconds.

Per N, subject "core", once every client receives fragments, over S
seconds (default 30):
  web/live:N/cpu_per_client_minute  CPU seconds (utime + stime of the core
      with its plugins) per client and per minute, less those of the same
      core streaming the camera to nobody
  web/live:N/delay_p50, delay_p99   seconds from the capture time each
      fragment carries (its "prft" box, which both servers write) to the
      moment a client has read it
and subject "ffmpeg": one ffmpeg reading the camera and serving it over
HTTP as fragmented MP4 (one fragment a frame) to one client, CPU seconds
per client-minute of the ffmpeg process and the same delays. ffmpeg serves
one client per process, so N clients cost N such processes: its rows are
measured once and written for every N. The clients run in processes of
their own, whose CPU is not counted.
"""

import argparse
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_recording as media  # noqa: E402

PLUGINS = ("NetCamera.so", "Web.so")
USER, PASSWORD = "bench", "bench-password"
NTP_TO_UNIX = 2208988800


class BenchError(Exception):
    pass


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def password_hash(password):
    """A crypt(3) hash the plugin verifies (SHA-512 crypt: python's crypt
    module has no yescrypt salt maker)."""
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        import crypt
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_SHA512))


def stage_core(build, work, url, port):
    core = os.path.join(work, "core")
    os.makedirs(os.path.join(core, "plugins"))
    shutil.copy(os.path.join(build, "core/dvrcore"), core)
    for plugin in PLUGINS:
        shutil.copy(os.path.join(build, "sample-plugins", plugin),
                    os.path.join(core, "plugins"))
    with open(os.path.join(core, "useraccounts.xml"), "w") as file:
        file.write("<Accounts/>\n")
    for name, text in (
        ("cameras.xml",
         '<Cameras>\n  <Camera number="1" name="cam01" url="%s" '
         'transport="tcp"/>\n</Cameras>\n' % url),
        ("web.xml",
         '<Web address="127.0.0.1" port="%d" maxClients="64">\n'
         '  <User name="%s" hash="%s"/>\n</Web>\n' %
         (port, USER, password_hash(PASSWORD))),
    ):
        descriptor = os.open(os.path.join(core, name),
                             os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as file:
            file.write(text)
    return core


def camera_is_up(port):
    """True once /api/cameras shows the camera up."""
    import base64
    token = base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode()
    try:
        with socket.create_connection(("127.0.0.1", port), 2) as sock:
            sock.sendall(("GET /api/cameras HTTP/1.1\r\nHost: x\r\n"
                          "Authorization: Basic %s\r\nConnection: close\r\n"
                          "\r\n" % token).encode())
            answer = b""
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                answer += data
        return b'"state":"up"' in answer.replace(b" ", b"")
    except OSError:
        return False


CLIENT = r'''
import base64, select, socket, struct, sys, time
host, port, path, count, seconds, out, auth = sys.argv[1:8]
port, count, seconds = int(port), int(count), float(seconds)
NTP = 2208988800

class Client:
    def __init__(self):
        self.sock = socket.create_connection((host, port), 10)
        request = "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (path, host)
        if auth:
            request += "Authorization: Basic %s\r\n" % base64.b64encode(auth.encode()).decode()
        self.sock.sendall((request + "\r\n").encode())
        self.sock.setblocking(False)
        self.raw = b""
        self.headers = None
        self.chunked = False
        self.body = b""
        self.boxes = 0
        self.delays = []
    def feed(self, data, now):
        self.raw += data
        if self.headers is None:
            end = self.raw.find(b"\r\n\r\n")
            if end < 0:
                return
            self.headers = self.raw[:end].decode("latin-1").lower()
            if not self.headers.startswith("http/1.1 200"):
                raise SystemExit("answer: " + self.headers.split("\r\n")[0])
            self.chunked = "transfer-encoding: chunked" in self.headers
            self.raw = self.raw[end + 4:]
        if self.chunked:
            while True:
                end = self.raw.find(b"\r\n")
                if end < 0:
                    break
                size = int(self.raw[:end].split(b";")[0], 16)
                if len(self.raw) < end + 2 + size + 2:
                    break
                self.body += self.raw[end + 2:end + 2 + size]
                self.raw = self.raw[end + 2 + size + 2:]
        else:
            self.body += self.raw
            self.raw = b""
        while len(self.body) >= 8:
            size, kind = struct.unpack(">I4s", self.body[:8])
            if size < 8:
                raise SystemExit("bad box")
            if kind == b"prft" and len(self.body) >= 24:
                version = self.body[8]
                ntp = struct.unpack(">Q", self.body[16:24])[0]
                captured = (ntp >> 32) - NTP + (ntp & 0xffffffff) / 2**32
                self.delays.append(now - captured)
            if len(self.body) < size:
                break
            self.boxes += 1
            self.body = self.body[size:]

clients = [Client() for _ in range(count)]
by_socket = {c.sock: c for c in clients}
began = time.time()
recording = None
ready = False
while time.time() - began < seconds + 60:
    readable, _, _ = select.select(list(by_socket), [], [], 1.0)
    now = time.time()
    for sock in readable:
        data = sock.recv(1 << 20)
        if not data:
            raise SystemExit("a stream ended")
        by_socket[sock].feed(data, now)
    if not ready and all(c.delays for c in clients):
        ready = True
        for c in clients:
            c.delays = []
        recording = now
        print("ready", flush=True)
    if recording is not None and now - recording >= seconds:
        break
with open(out, "w") as file:
    for c in clients:
        for d in c.delays:
            file.write("%.6f\n" % d)
'''


def start_clients(work, port, path, clients, seconds, auth):
    """Client processes of up to 10 connections each; returns them once
    every connection gets fragments (each process prints "ready")."""
    script = os.path.join(work, "client.py")
    with open(script, "w") as file:
        file.write(CLIENT)
    processes = []
    left = clients
    index = 0
    while left > 0:
        count = min(10, left)
        left -= count
        out = os.path.join(work, "delays-%02d.txt" % index)
        index += 1
        processes.append((subprocess.Popen(
            ["/usr/bin/python3", script, "127.0.0.1", str(port), path,
             str(count), str(seconds), out, auth],
            stdout=subprocess.PIPE, text=True), out))
    for process, _ in processes:
        ready, _, _ = select.select([process.stdout], [], [], 60)
        line = process.stdout.readline().strip() if ready else ""
        if line != "ready":
            raise BenchError("a client got no fragment within 60 s")
    return processes


def finish_clients(processes):
    delays = []
    for process, out in processes:
        try:
            process.wait(120)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if process.returncode != 0:
            raise BenchError("a client ended with status %d" %
                             process.returncode)
        with open(out) as file:
            delays += [float(line) for line in file if line.strip()]
    return sorted(delays)


def percentile(values, share):
    if not values:
        return float("nan")
    return values[min(len(values) - 1, int(share * len(values)))]


def listening(port):
    """True when a socket listens on 127.0.0.1:port (from /proc/net/tcp)."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as file:
        for line in file.readlines()[1:]:
            fields = line.split()
            if fields[1] == wanted and fields[3] == "0A":
                return True
    return False


def cpu_over(pid, seconds):
    start = media.cpu_seconds(pid)
    began = time.monotonic()
    time.sleep(seconds)
    return (media.cpu_seconds(pid) - start) * seconds / (time.monotonic() -
                                                         began)


def run_core(build, clip, counts, seconds):
    """The core's rows for every N, against the same core serving nobody."""
    work = tempfile.mkdtemp(prefix="dvr-web-live.")
    stand_in = None
    core_process = None
    results = {}
    try:
        stand_in = media.StandIn(build, clip, work, 1)
        port = free_port()
        core = stage_core(build, work, stand_in.wait_url(), port)
        core_process = media.start_core(core)
        media.wait_for(
            "the camera up on the page",
            lambda: camera_is_up(port) or core_process.poll() is not None,
            60)
        if core_process.poll() is not None:
            raise BenchError("the core ended (%s/core.out)" % core)
        time.sleep(2)
        idle = cpu_over(core_process.pid, seconds)
        media.log("  the core streaming to nobody: %.3f CPU s in %d s" %
                  (idle, seconds))
        for clients in counts:
            processes = start_clients(work, port, "/live/1.mp4", clients,
                                      seconds, "%s:%s" % (USER, PASSWORD))
            used = cpu_over(core_process.pid, seconds)
            delays = finish_clients(processes)
            if core_process.poll() is not None:
                raise BenchError("the core ended (%s/core.out)" % core)
            results[clients] = {
                "cpu": max(0.0, used - idle) / clients / (seconds / 60),
                "p50": percentile(delays, 0.5),
                "p99": percentile(delays, 0.99),
                "fragments": len(delays),
            }
        status = media.stop_process(core_process, signal.SIGTERM)
        if status != 0:
            raise BenchError("the core's stop ended with status %d" % status)
        return results
    finally:
        if core_process is not None and core_process.poll() is None:
            core_process.kill()
            core_process.wait()
        if stand_in is not None:
            stand_in.stop()
        media.clean(work)


def run_peer(build, clip, seconds):
    work = tempfile.mkdtemp(prefix="dvr-web-ffmpeg.")
    stand_in = None
    peer = None
    try:
        stand_in = media.StandIn(build, clip, work, 1)
        port = free_port()
        with open(os.path.join(work, "ffmpeg.err"), "w") as errors:
            peer = subprocess.Popen([
                "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                "-rtsp_transport", "tcp", "-i", stand_in.wait_url(), "-c",
                "copy", "-f", "mp4", "-movflags",
                "empty_moov+default_base_moof+frag_every_frame",
                "-write_prft", "wallclock", "-listen", "1",
                "http://127.0.0.1:%d/live.mp4" % port
            ], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=errors)
        # ffmpeg listens once it has opened the camera; a probe would be
        # its one client, so the listening socket is looked up instead.
        media.wait_for("ffmpeg listening on port %d" % port,
                       lambda: listening(port) or peer.poll() is not None, 60)
        if peer.poll() is not None:
            raise BenchError("ffmpeg ended (%s/ffmpeg.err)" % work)
        processes = start_clients(work, port, "/live.mp4", 1, seconds, "")
        used = cpu_over(peer.pid, seconds)
        delays = finish_clients(processes)
        return {
            "cpu": used / (seconds / 60),
            "p50": percentile(delays, 0.5),
            "p99": percentile(delays, 0.99),
            "fragments": len(delays),
        }
    finally:
        if peer is not None and peer.poll() is None:
            peer.kill()
            peer.wait()
        if stand_in is not None:
            stand_in.stop()
        media.clean(work)


def main(argv):
    parser = argparse.ArgumentParser(
        prog="web_live.py",
        description="CPU per live client and delay, the core's web plugin "
        "beside ffmpeg serving one client")
    parser.add_argument("build")
    parser.add_argument("--results")
    parser.add_argument("--cache")
    parser.add_argument("--seconds", type=int, default=30)
    parser.add_argument("--clients", default="1,10,50")
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args(argv[1:])
    build = os.path.abspath(args.build)
    cache = args.cache or os.path.join(os.path.dirname(build), "bench")
    if args.smoke:
        args.seconds, args.clients = 5, "1,2"
    if args.seconds < 1:
        raise SystemExit("web_live.py: --seconds takes 1 or more")
    try:
        counts = [int(part) for part in args.clients.split(",")]
    except ValueError:
        counts = []
    if not counts or min(counts) < 1 or max(counts) > 64:
        raise SystemExit("web_live.py: --clients takes counts from 1 to 64 "
                         "separated by commas")
    for path in [os.path.join(build, "tools/test_camera/test-camera"),
                 os.path.join(build, "core/dvrcore")] + [
                     os.path.join(build, "sample-plugins", p)
                     for p in PLUGINS]:
        if not os.path.exists(path):
            raise SystemExit("web_live.py: %s missing (build %s first)" %
                             (path, build))
    # The stand-in plays the clip once: every N in turn, and the start-up.
    clip = media.encoded_clip(cache, (len(counts) + 2) * (args.seconds + 20)
                              + 60)
    rows = []
    failed = False
    for subject in ("core", "ffmpeg"):
        media.log("web live (%s): %s clients of one %dx%d H.264 camera for "
                  "%d s" % (subject, args.clients if subject == "core" else
                            "1", media.WIDTH, media.HEIGHT, args.seconds))
        try:
            if subject == "core":
                got = run_core(build, clip, counts, args.seconds)
            else:
                one = run_peer(build, clip, args.seconds)
                got = {clients: one for clients in counts}
        except (BenchError, media.BenchError, OSError,
                subprocess.SubprocessError) as error:
            media.log("  %s failed: %s" % (subject, error))
            failed = True
            continue
        for clients, figures in sorted(got.items()):
            media.log("  %d clients: %.3f CPU s per client-minute, delay "
                      "p50 %.3f s, p99 %.3f s (%d fragments)" %
                      (clients, figures["cpu"], figures["p50"],
                       figures["p99"], figures["fragments"]))
            figure = "web/live:%d/" % clients
            rows.append((figure + "cpu_per_client_minute", subject,
                         "%.4f" % figures["cpu"], "s"))
            rows.append((figure + "delay_p50", subject,
                         "%.4f" % figures["p50"], "s"))
            rows.append((figure + "delay_p99", subject,
                         "%.4f" % figures["p99"], "s"))
    if args.results:
        media.append_rows(args.results, rows)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

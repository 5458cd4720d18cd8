"""The web page in headless Chromium, against the real core.

The real dvrcore runs with LogPI.so, NetCamera.so, Recorder.so and Web.so
in its plugins folder, the stand-in camera listed in cameras.xml and a
web.xml with a known password. Chromium logs in through the login form and
watches the camera live, plays and seeks a recording and sees the camera go
down; plain HTTP clients check that nothing but the login page is served
without a session. The cases run in order on one core: a recording needs
the seconds the earlier cases took, and the camera goes down last.

Exit status 77 (a skip for CTest) when Chromium, the websocket module, the
stand-in camera or Web.so is missing, saying which.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import pty
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

kUser = "admin"
kPassword = "Correct-Horse-9"
kCameraPassword = "hunter2"
kCamera = "front-door"
# A cold GStreamer start and x264 on a loaded machine are slow; so is a
# sanitized core.
kStreamDeadline = 60
kRecordingDeadline = 90
kDownDeadline = 5

ARGS = None
CAMERA = f'section.camera[data-camera="{kCamera}"]'


def CryptHash(password):
    """A yescrypt hash made by libxcrypt, as the plugin verifies it."""
    library = ctypes.CDLL(ctypes.util.find_library("crypt") or "libcrypt.so.1")
    library.crypt_gensalt.restype = ctypes.c_char_p
    library.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong,
                                      ctypes.c_char_p, ctypes.c_int]
    library.crypt.restype = ctypes.c_char_p
    library.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    setting = library.crypt_gensalt(b"$y$", 0, None, 0)
    if not setting:
        raise RuntimeError("crypt_gensalt made no yescrypt setting")
    hashed = library.crypt(password.encode(), setting)
    if not hashed or hashed.startswith(b"*"):
        raise RuntimeError("crypt made no hash")
    return hashed.decode()


def FreePort():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def WaitUntil(condition, deadline_s, what):
    end = time.monotonic() + deadline_s
    while not condition():
        if time.monotonic() >= end:
            raise AssertionError(f"{what}: not within {deadline_s} s")
        time.sleep(0.05)  # the polling interval, not a synchronisation


def WriteFile(path, text):
    with open(path, "w") as out:
        out.write(text)
    os.chmod(path, 0o600)


class Console:
    """What a child process writes on its terminal, kept as it comes."""

    def __init__(self, argv, cwd):
        master, slave = pty.openpty()
        self.process = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=slave, stderr=slave,
                                        start_new_session=True)
        os.close(slave)
        self.master = master
        self.lock = threading.Lock()
        self.text = ""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.text += data.decode(errors="replace")

    def output(self):
        with self.lock:
            return self.text

    def wait_for(self, text, deadline_s):
        WaitUntil(lambda: text in self.output() or self.process.poll() is not None,
                  deadline_s, f"the console showing {text!r}")
        if text not in self.output():
            raise AssertionError(f"the process ended before {text!r}:\n"
                                 + self.output())

    def stop(self, deadline_s=20):
        """SIGTERM; the exit status, or None when it had to be killed."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(deadline_s)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        self.reader.join(5)
        os.close(self.master)
        return status


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from chromium import Chromium

        cls.artefacts = ARGS.artefacts
        os.makedirs(cls.artefacts, exist_ok=True)
        cls.stageDir = tempfile.mkdtemp(prefix="dvr-page-")
        cls.coreDir = os.path.join(cls.stageDir, "dvr")
        plugins = os.path.join(cls.coreDir, "plugins")
        os.makedirs(plugins)
        shutil.copy2(ARGS.core, os.path.join(cls.coreDir, "dvrcore"))
        for name in ("LogPI.so", "NetCamera.so", "Recorder.so", "Web.so"):
            shutil.copy2(os.path.join(ARGS.plugins, name), plugins)
        WriteFile(os.path.join(cls.coreDir, "useraccounts.xml"),
                  '<Accounts><User Name="admin"/></Accounts>')

        cls.camera = subprocess.Popen([ARGS.camera, "--port", "0"],
                                      stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True)
        url = cls.camera.stdout.readline().strip()
        if not url.startswith("rtsp://127.0.0.1:"):
            raise AssertionError(f"the stand-in camera gave no URL: {url!r}")
        secret = url.replace("rtsp://", f"rtsp://viewer:{kCameraPassword}@", 1)
        WriteFile(os.path.join(cls.coreDir, "cameras.xml"),
                  f'<Cameras><Camera number="1" name="{kCamera}" url="{secret}"'
                  ' transport="tcp" period="10s"/></Cameras>\n')

        cls.port = FreePort()
        WriteFile(os.path.join(cls.coreDir, "web.xml"),
                  f'<Web address="127.0.0.1" port="{cls.port}" maxClients="32">\n'
                  f'  <User name="{kUser}" hash="{CryptHash(kPassword)}"/>\n'
                  '</Web>\n')
        cls.base = f"http://127.0.0.1:{cls.port}"

        cls.core = Console([os.path.join(cls.coreDir, "dvrcore")], cls.coreDir)
        cls.core.wait_for("successfully started core version", 60)
        WaitUntil(cls._listening, 30, f"the web page answering on {cls.base}")

        cls.browser = Chromium()
        cls.tab = cls.browser.new_tab()

    @classmethod
    def _listening(cls):
        try:
            with socket.create_connection(("127.0.0.1", cls.port), 1):
                return True
        except OSError:
            return False

    @classmethod
    def tearDownClass(cls):
        browser = getattr(cls, "browser", None)
        if browser:
            browser.stop()
        camera = getattr(cls, "camera", None)
        if camera and camera.poll() is None:
            camera.kill()
            camera.wait()
        core = getattr(cls, "core", None)
        if core and core.process.poll() is None:
            core.stop()
        if core:
            with open(os.path.join(cls.artefacts, "core-console.txt"), "w") as out:
                out.write(core.output())
        shutil.rmtree(getattr(cls, "stageDir", ""), ignore_errors=True)

    def shot(self, name, selector):
        self.tab.evaluate(f"document.querySelector({json.dumps(selector)})"
                          ".scrollIntoView({block: 'center'})")
        path = self.tab.screenshot(os.path.join(self.artefacts, name))
        print(f"\nscreenshot: {path}", flush=True)

    def fill_login(self, password):
        self.tab.evaluate(
            "(() => { const f = document.querySelector('form#login');"
            f" f.querySelector('input[name=user]').value = {json.dumps(kUser)};"
            f" f.querySelector('input[name=password]').value = {json.dumps(password)};"
            " f.querySelector('button[type=submit]').click(); })()")

    def get(self, path, headers=None):
        """Status, headers and body of a GET without a session."""
        request = urllib.request.Request(self.base + path, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=10) as answer:
                return answer.status, answer.headers, answer.read(4096)
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def test_1_login_form_refuses_a_wrong_password_then_opens_the_page(self):
        self.tab.navigate(self.base + "/login")
        self.assertTrue(self.tab.evaluate("!!document.querySelector("
                                          "'form#login input[name=password]')"))
        self.fill_login("not the password")
        message = self.tab.wait_for(
            "document.getElementById('login-message').textContent", 15,
            "the login page saying the password is wrong")
        self.assertIn("wrong", message.lower())
        self.assertEqual(self.tab.evaluate("location.pathname"), "/login")
        self.fill_login(kPassword)
        self.tab.wait_for(f"location.href === {json.dumps(self.base + '/')}"
                          " && document.readyState === 'complete'", 15,
                          "the page after logging in")

    def test_2_lists_the_camera_up(self):
        state = self.tab.wait_for(
            f"(e => e && e.textContent.startsWith('up') && e.textContent)"
            f"(document.querySelector('{CAMERA} .state'))", kStreamDeadline,
            "the camera shown up")
        self.assertRegex(state, r"^up since \S+")
        self.tab.wait_for(f"document.querySelector('{CAMERA} .fact-codec')"
                          ".textContent === 'h264'", 10, "the camera's codec")
        body = self.tab.evaluate("document.body.innerText")
        self.assertIn("viewer:***@", body)
        self.assertNotIn(kCameraPassword, body)

    def test_2b_metrics_scraped_with_basic_authentication(self):
        """/metrics as Prometheus reads it: its own client library's parser
        takes the whole text, the core's families and the camera's among
        them, and no password is in it."""
        from prometheus_client.parser import text_string_to_metric_families
        import base64
        token = base64.b64encode(f"{kUser}:{kPassword}".encode()).decode()
        request = urllib.request.Request(
            self.base + "/metrics", headers={"Authorization": "Basic " + token})
        with urllib.request.urlopen(request, timeout=10) as answer:
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.headers["Content-Type"],
                             "text/plain; version=0.0.4; charset=utf-8")
            text = answer.read().decode()
        samples = {}
        for family in text_string_to_metric_families(text):
            for sample in family.samples:
                samples.setdefault(sample.name, []).append(sample)
        self.assertTrue(any(name.startswith("dvrcore_") for name in samples),
                        "the core's own metrics")
        up = [s for s in samples.get("dvr_camera_up", [])
              if s.labels.get("camera") == kCamera]
        self.assertEqual([s.value for s in up], [1.0])
        self.assertGreater(samples["dvr_camera_frames_total"][0].value, 0)
        self.assertIn("dvr_web_requests_total", samples)
        self.assertNotIn(kPassword, text)
        self.assertNotIn(kCameraPassword, text)

    def test_3_live_view_plays_on(self):
        video = f"document.querySelector('{CAMERA} video.live')"
        self.tab.wait_for(f"(v => v && v.readyState === 4)({video})",
                          kStreamDeadline, "the live view with enough data")
        self.assertTrue(self.tab.evaluate(f"{video}.muted"))
        start = self.tab.evaluate(f"{video}.currentTime")
        # Five seconds of the camera: the playhead follows it.
        self.tab.wait_for(f"{video}.currentTime >= {start + 5}", 30,
                          "the live view's time advancing 5 s")
        lag = self.tab.evaluate(
            f"(v => v.buffered.end(v.buffered.length - 1) - v.currentTime)({video})")
        self.assertLess(lag, 5, "the live view fell behind the stream")
        self.shot("live.png", f"{CAMERA} video.live")

    def test_4_recording_plays_and_seeks(self):
        # Newest first: the oldest of two files is one the recorder closed.
        links = "document.querySelectorAll('#recording-list a.recording')"
        self.tab.wait_for(f"{links}.length >= 2", kRecordingDeadline,
                          "two recordings listed")
        name = self.tab.evaluate(
            f"(l => {{ const a = l[l.length - 1]; a.click(); return a.dataset.name; }})"
            f"({links})")
        self.assertRegex(name, rf"^{kCamera}_\d{{8}}T\d{{6}}Z(_\d+)?\.mp4$")
        download = self.tab.evaluate(
            f"document.querySelector('a.recording[data-name=\"{name}\"]')"
            ".parentElement.querySelector('a.download').href")
        self.assertEqual(download,
                         f"{self.base}/recordings/{kCamera}/{name}?download=1")
        player = "document.getElementById('player')"
        self.tab.wait_for(f"(p => p.readyState >= 3 && p.duration >= 6)({player})",
                          20, "the recording loaded")
        self.assertTrue(self.tab.evaluate(
            f"{player}.currentSrc.endsWith('/recordings/{kCamera}/{name}')"))
        target = round(self.tab.evaluate(f"{player}.duration") * 0.6, 1)
        self.tab.evaluate(f"{player}.currentTime = {target}")
        landed = self.tab.wait_for(
            f"(p => !p.seeking && p.readyState >= 3 && p.currentTime)({player})",
            20, "the seek done")
        self.assertGreaterEqual(landed, target - 0.5)
        self.assertLess(landed, target + 1.5)
        self.tab.wait_for(f"{player}.currentTime >= {landed + 1}", 20,
                          "the recording playing on after the seek")
        self.assertIsNone(self.tab.evaluate(f"{player}.error && {player}.error.message"))
        self.shot("recording.png", "#player")

    def test_5_without_a_session_only_the_login_page_is_served(self):
        status, _, body = self.get("/login", {"Accept": "text/html"})
        self.assertEqual(status, 200)
        self.assertIn(b'id="login"', body)
        forged = {"Cookie": "dvr_session=" + "0" * 64}
        paths = ["/", "/api/cameras", "/api/status", "/api/recordings",
                 f"/api/recordings/{kCamera}", "/live/1.mp4", "/metrics",
                 f"/recordings/{kCamera}/{kCamera}_20261221T164000Z.mp4"]
        for path in paths:
            for headers in ({}, forged, {"Authorization": "Basic YWRtaW46d3Jvbmc="}):
                with self.subTest(path=path, headers=headers):
                    status, answer, body = self.get(path, headers)
                    self.assertEqual(status, 401)
                    self.assertEqual(json.loads(body), {"error": "login needed"})
                    self.assertEqual(answer.get("WWW-Authenticate"),
                                     'Basic realm="dvrcore"')
        # A browser gets a page that links to the login, and no pop-up.
        status, answer, body = self.get("/", {"Accept": "text/html"})
        self.assertEqual(status, 401)
        self.assertIn(b'href="/login"', body)
        self.assertIsNone(answer.get("WWW-Authenticate"))

    def test_6_camera_killed_shows_down(self):
        self.camera.send_signal(signal.SIGKILL)
        self.camera.wait()
        self.core.wait_for(f"camera {kCamera} (", 1)  # it was seen at all
        self.core.wait_for(") down: ", 30)
        # The page polls every second: it follows the plugin's word quickly.
        state = self.tab.wait_for(
            f"(e => e.textContent.startsWith('down') && e.textContent)"
            f"(document.querySelector('{CAMERA} .state'))", kDownDeadline,
            "the camera shown down")
        self.assertRegex(state, r"^down since \S+")
        self.assertFalse(self.tab.evaluate(f"!!document.querySelector('{CAMERA} video.live')"))
        self.shot("down.png", CAMERA)

    def test_7_logout_forgets_the_session(self):
        self.tab.evaluate("document.getElementById('logout').click()")
        self.tab.wait_for("location.pathname === '/login'", 10, "the login page")
        # Asked as the page asks, so that no Basic challenge stalls Chromium.
        status = self.tab.evaluate(
            "fetch('/api/cameras', {headers: {Accept: 'application/json, "
            "text/html;q=0.1'}}).then(r => r.status)", await_promise=True)
        self.assertEqual(status, 401)
        self.tab.navigate(self.base + "/")
        self.assertTrue(self.tab.evaluate("!!document.querySelector('a[href=\"/login\"]')"))
        self.assertFalse(self.tab.evaluate("!!document.querySelector('section.camera')"))

    def test_8_core_stops_cleanly_and_logged_no_password(self):
        status = self.core.stop()
        self.assertEqual(status, 0, self.core.output())
        console = self.core.output()
        self.assertNotIn(kCameraPassword, console)
        self.assertNotIn(kPassword, console)


def Missing():
    """Why the test cannot run here, or None."""
    if not os.access("/usr/bin/chromium", os.X_OK):
        return "no /usr/bin/chromium (Debian package chromium)"
    try:
        import websocket  # noqa: F401
    except ImportError:
        return "no websocket module for /usr/bin/python3 (python3-websocket)"
    if not os.access(ARGS.camera, os.X_OK):
        return f"no stand-in camera at {ARGS.camera}"
    for name in ("LogPI.so", "NetCamera.so", "Recorder.so", "Web.so"):
        if not os.path.exists(os.path.join(ARGS.plugins, name)):
            return f"no {name} in {ARGS.plugins}"
    return None


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--core", required=True)
    parser.add_argument("--plugins", required=True)
    parser.add_argument("--camera", required=True)
    parser.add_argument("--artefacts", required=True)
    ARGS, rest = parser.parse_known_args()
    reason = Missing()
    if reason:
        print(f"skipped: {reason}")
        return 77
    print(f"screenshots and the core's console go to {ARGS.artefacts}", flush=True)
    program = unittest.main(module=sys.modules[__name__], argv=[sys.argv[0]] + rest,
                            exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

"""Headless Chromium driven through the DevTools protocol over a websocket.

One browser per Chromium object, in a profile folder of its own that goes
with it; one tab per Tab object. Everything waits with a deadline and fails
with what it saw, never sleeps to synchronise.
"""

import base64
import itertools
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

import websocket  # Debian python3-websocket

CHROMIUM = "/usr/bin/chromium"


class DevToolsError(RuntimeError):
    pass


class Tab:
    """One page target: commands answered in order, events kept for waits."""

    def __init__(self, url):
        self.socket = websocket.create_connection(url, timeout=30,
                                                  suppress_origin=True)
        self.ids = itertools.count(1)
        self.events = []
        self.send("Page.enable")
        self.send("Runtime.enable")

    def close(self):
        try:
            self.socket.close()
        except OSError:
            pass

    def send(self, method, **params):
        ident = next(self.ids)
        self.socket.send(json.dumps({"id": ident, "method": method,
                                     "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == ident:
                if "error" in message:
                    raise DevToolsError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression, await_promise=False):
        """The JSON value of `expression` in the page."""
        result = self.send("Runtime.evaluate", expression=expression,
                           returnByValue=True, awaitPromise=await_promise)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description",
                                                    details.get("text"))
            raise DevToolsError(f"{expression}: {text}")
        return result["result"].get("value")

    def wait_for(self, expression, deadline_s, what=None):
        """The first truthy value of `expression` within the deadline."""
        end = time.monotonic() + deadline_s
        last = None
        while True:
            try:
                last = self.evaluate(expression)
            except DevToolsError as error:
                # A page being replaced has no context for a moment.
                last = error
            else:
                if last:
                    return last
            if time.monotonic() >= end:
                raise AssertionError(
                    f"{what or expression}: not within {deadline_s} s "
                    f"(last: {last!r})")
            time.sleep(0.1)  # the polling interval, not a synchronisation

    def navigate(self, url, deadline_s=20):
        self.send("Page.navigate", url=url)
        self.wait_for(
            f"document.readyState === 'complete' && location.href === "
            f"{json.dumps(url)}", deadline_s, f"loading {url}")

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
        return path


class Chromium:
    """A headless Chromium of its own; stop() ends it and its profile."""

    def __init__(self, width=1280, height=1000):
        self.profile = tempfile.mkdtemp(prefix="dvr-chromium-")
        argv = [
            CHROMIUM, "--headless=new", "--remote-debugging-port=0",
            f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
            "--no-first-run", "--no-default-browser-check", "--mute-audio",
            "--autoplay-policy=no-user-gesture-required",
            "--disable-background-networking", "--disable-extensions",
            "--disable-component-update", "--disable-sync",
            "--password-store=basic", "--use-mock-keychain",
        ]
        # Chromium's sandbox refuses to start as root.
        if os.geteuid() == 0:
            argv.append("--no-sandbox")
        self.log = open(os.path.join(self.profile, "chromium.log"), "wb")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log)
        self.port = self._wait_for_port(30)
        self.tabs = []

    def _wait_for_port(self, deadline_s):
        # Chromium writes the port it took into its profile.
        path = os.path.join(self.profile, "DevToolsActivePort")
        end = time.monotonic() + deadline_s
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise RuntimeError("chromium ended: " + self.output())
            try:
                with open(path) as active:
                    first = active.readline().strip()
                if first.isdigit():
                    return int(first)
            except FileNotFoundError:
                pass
            time.sleep(0.1)
        raise RuntimeError("chromium gave no DevTools port: " + self.output())

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as log:
            return log.read().decode(errors="replace")[-4000:]

    def new_tab(self):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/json/new?about:blank", method="PUT")
        with urllib.request.urlopen(request, timeout=10) as answer:
            target = json.load(answer)
        tab = Tab(target["webSocketDebuggerUrl"])
        self.tabs.append(tab)
        return tab

    def stop(self):
        for tab in self.tabs:
            tab.close()
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

#!/usr/bin/env python3
"""Loads the camera's upgrade page in headless Chromium and follows it
through the DevTools protocol (over --remote-debugging-pipe, so no extra
library is needed): prints "loaded" once the page runs, then one line per
change of the page's title or text, and ends when the page shows its end
(the camera back after the upgrade, the upgrade failed, or the camera not
back in time), or after TIMEOUT seconds. Leaves a screenshot of the page
at PNG and prints, last, {"title": ..., "text": the page's status line,
"seen": [the endpoint's figures in order], "phases": [phases shown],
"serial": ..., "version": ..., "running": the version after the restart}.

  progress_page.py URL PNG [TIMEOUT]
Exit status: 0 when the page reached an end, 1 otherwise."""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = "chromium"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--window-size=800,480", "--remote-debugging-pipe"]
# How often the page's state is read.
WATCH_STEP_S = 0.2
ENDS = ("Upgrade complete: running version ", "Upgrade failed", "Camera did not come back")


def ended(title):
    return title.startswith(ENDS)


class Browser:
    def __init__(self, profile):
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        # The protocol runs over the browser's fds 3 (in) and 4 (out).
        self.proc = subprocess.Popen(
            ["sh", "-c", f'exec "$@" 3<&{to_chrome_r} 4>&{from_chrome_w}', "sh", CHROMIUM,
             *FLAGS, f"--user-data-dir={profile}", "about:blank"],
            pass_fds=(to_chrome_r, from_chrome_w), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buffer = b""
        self.next_id = 0

    def call(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_chrome, json.dumps(message).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_chrome, 1 << 16)
                if not chunk:
                    raise RuntimeError("the browser ended")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply.get("result", {})

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def main():
    url, png = sys.argv[1], sys.argv[2]
    timeout = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    profile = tempfile.mkdtemp(prefix="progress-page-")
    browser = Browser(profile)
    state = {"title": "", "seen": []}
    try:
        target = browser.call("Target.createTarget", {"url": url})["targetId"]
        session = browser.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        probe = ("JSON.stringify({ready: document.readyState, title: document.title,"
                 " text: (document.getElementById('state') || {}).textContent || '',"
                 " data: document.body ? Object.assign({}, document.body.dataset) : {}})")
        deadline = time.monotonic() + timeout
        loaded = False
        while time.monotonic() < deadline:
            value = browser.call("Runtime.evaluate", {"expression": probe, "returnByValue": True},
                                 session)["result"].get("value")
            page = json.loads(value) if value else {}
            if not loaded and page.get("ready") == "complete" and page.get("title"):
                loaded = True
                print("loaded", flush=True)
            if page.get("title") and page["title"] != state["title"]:
                print("title:", page["title"], flush=True)
            if page.get("text") and page["text"] != state.get("text"):
                print("text:", page["text"], flush=True)
            data = page.get("data", {})
            state = {"title": page.get("title", ""), "text": page.get("text", ""),
                     "seen": [int(x) for x in data.get("seen", "").split(",") if x],
                     "phases": [x for x in data.get("phases", "").split(",") if x],
                     "serial": data.get("serial", ""), "version": data.get("version", ""),
                     "running": data.get("running", "")}
            if ended(state["title"]):
                break
            time.sleep(WATCH_STEP_S)
        shot = browser.call("Page.captureScreenshot", {"format": "png"}, session)
        with open(png, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
    finally:
        browser.close()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(state), flush=True)
    return 0 if ended(state["title"]) else 1


if __name__ == "__main__":
    sys.exit(main())

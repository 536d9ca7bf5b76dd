"""The built service and sandbox as a shop runs them, on free ports of 127.0.0.1 in a temporary
folder, and plain HTTP calls to them."""

import json
import os
import re
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def http(method, url, body=None, headers=None, timeout=30):
    """(status, text) of one request; a dict body goes as JSON, bytes or text as they are."""
    headers = dict(headers or {})
    data = None
    if isinstance(body, dict) or isinstance(body, list):
        data = json.dumps(body).encode()
        headers.setdefault("Content-Type", "application/json")
    elif isinstance(body, str):
        data = body.encode()
    elif body is not None:
        data = body
    request = urllib.request.Request(url, data=data, headers=headers, method=method)
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode()
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode()


class Program:
    """A child process whose output goes to a file in the test's folder."""

    def __init__(self, name, argv, cwd, folder):
        self.name = name
        self.log = Path(folder) / f"{name}.log"
        self._out = open(self.log, "w")
        self.process = subprocess.Popen(argv, cwd=cwd, stdout=self._out, stderr=subprocess.STDOUT)

    def output(self):
        return self.log.read_text(errors="replace")

    def wait_for(self, text, seconds=20):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not print {text!r}:\n{self.output()[-3000:]}")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=25)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._out.close()


class Shop:
    """The sandbox (central and identity servers) and the service registered with it."""

    def __init__(self, build, source, folder):
        self.build = Path(build)
        self.source = Path(source)
        self.folder = Path(folder)
        self.central_port = free_port()
        self.identity_port = free_port()
        self.service_port = free_port()
        self.service_url = f"http://127.0.0.1:{self.service_port}"
        self.central_url = f"http://127.0.0.1:{self.central_port}"
        self.sandbox = None
        self.service = None
        self.user = self.password = None
        (self.folder / "shop").mkdir(parents=True, exist_ok=True)

    def start_sandbox(self, reject_total_suffix=".13"):
        if self.sandbox:
            self.sandbox.stop()
        argv = [
            str(self.build / "kvitra-sandbox"),
            "--folder", str(self.folder / "sandbox"),
            "--central-port", str(self.central_port),
            "--identity-port", str(self.identity_port),
            "--transport-key-file", str(self.folder / "shop" / "transport.der"),
            "--shop-data", str(self.source / "config" / "sandbox-shop.json"),
            "--reject-total-suffix", reject_total_suffix,
            "--console-origin", self.service_url,
        ]
        self.sandbox = Program("sandbox", argv, self.folder, self.folder)
        self.sandbox.wait_for("Sandbox ready")
        found = re.search(r"user (\S+) password (\S+)", self.sandbox.output())
        self.user, self.password = found.group(1), found.group(2)

    def start_service(self):
        (self.folder / "shop" / "kvitra.ini").write_text(
            "[General]\n"
            f"veskoUrl = http://127.0.0.1:{self.central_port}/\n"
            f"workDir = {self.folder / 'shop'}\n"
            "transportKeyFile = transport.der\n"
            "[auth]\n"
            f"url = http://127.0.0.1:{self.identity_port}/\n"
            "realm = pos\nclientId = kvitra\n"
            "[db]\ndriver = QSQLITE\nname = kvitra.db\n"
            f"[http]\nhost = 127.0.0.1\nport = {self.service_port}\n"
        )
        self.service = Program("service", [str(self.build / "kvitra")], self.folder / "shop", self.folder)
        self.service.wait_for("Kvitra bound address")
        deadline = time.monotonic() + 10
        while not listening(self.service_port):
            if time.monotonic() > deadline:
                raise RuntimeError(f"the service does not listen:\n{self.service.output()[-3000:]}")
            time.sleep(0.05)

    def stop(self):
        for program in (self.service, self.sandbox):
            if program:
                program.stop()

    def api(self, method, path, body=None, headers=None, timeout=30):
        return http(method, self.service_url + path, body, headers, timeout)

    def post_sale(self, sale_file, seconds=10):
        """Posts a sample sale until the district codes of the last send pass have arrived
        (a task of their own stores them after the pass answers); the answer as a dict."""
        sale = (self.source / "config" / sale_file).read_text()
        deadline = time.monotonic() + seconds
        while True:
            status, text = self.api("POST", "/rest/receipt", sale, {"Content-Type": "application/json"})
            answer = json.loads(text)
            if status == 200:
                return answer
            if "districtCode" not in answer.get("message", "") or time.monotonic() > deadline:
                raise AssertionError(f"the sale was refused: {status} {text}")
            time.sleep(0.1)

    def read_qr_text(self, text):
        """What the sandbox's scanning app reads from a QR text."""
        status, body = http("POST", f"{self.central_url}/sandbox/qr", text)
        if status != 200:
            raise AssertionError(f"the sandbox cannot read the QR text: {status} {body}")
        return json.loads(body)


def decode_qr_image(path):
    """The text of the QR code in an image file, read by zbarimg."""
    done = subprocess.run(["zbarimg", "--quiet", "--raw", str(path)], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"zbarimg finds no QR code in {path}: {done.stderr.strip()}")
    return done.stdout.strip()


def environment_ready():
    """What is missing to run the browser test, or None."""
    missing = [tool for tool in ("/usr/bin/chromium", "/usr/bin/chromedriver") if not os.path.exists(tool)]
    for tool in ("zbarimg",):
        if subprocess.run(["which", tool], capture_output=True).returncode != 0:
            missing.append(tool)
    return ", ".join(missing) or None

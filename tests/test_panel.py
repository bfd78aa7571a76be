"""The IDE's package panel in a real browser: headless Chromium, driven with selenium, against the
example master serving the panel (`./run demo --serve`) in a process of its own.

The served master works in build/panel/work, emptied first. The test writes a screenshot of the
panel to build/panel/panel.png; with MORVANE_UPDATE_SCREENSHOT=1 it also copies it to docs/panel.png,
the README's picture (the test run itself never changes the checkout).
"""

import functools
import http.server
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import pytest

from conftest import figure_lines

try:
    from selenium import webdriver
    from selenium.webdriver import ActionChains
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "panel"
SHOT = WORK / "panel.png"
CHROMIUM, CHROMEDRIVER = shutil.which("chromium"), shutil.which("chromedriver")
MISSING = ("selenium is not installed" if webdriver is None else
           "no chromium or chromedriver on PATH" if not (CHROMIUM and CHROMEDRIVER) else None)
FIGURES = {}

# One browser run is enough: on the release build, outside asyncio's debug mode (the served master
# runs in debug mode with -X dev -W error anyway).
pytestmark = pytest.mark.skipif(hasattr(sys, "gettotalrefcount") or "libasan" in os.environ.get("LD_PRELOAD", "")
                                or bool(os.environ.get("PYTHONASYNCIODEBUG")),
                                reason="the panel is driven once, on the release build")


class ServedMaster:
    """`master.py --serve` in a process of its own; a thread gathers what it prints."""

    def __init__(self, workdir):
        env = dict(os.environ, PYTHONASYNCIODEBUG="1")
        self.process = subprocess.Popen(
            [sys.executable, "-X", "dev", "-W", "error", str(ROOT / "examples" / "master.py"), "--serve",
             "--workdir", str(workdir)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines, self.errors = [], []
        self.changed = threading.Condition()
        self.readers = [threading.Thread(target=self._gather, args=(stream, into), daemon=True)
                        for stream, into in ((self.process.stdout, self.lines), (self.process.stderr, self.errors))]
        for reader in self.readers:
            reader.start()

    def _gather(self, stream, into):
        for line in stream:
            with self.changed:
                into.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_for(self, pattern, timeout=60) -> re.Match:
        def found():
            return next((m for line in self.lines if (m := re.search(pattern, line))), None)
        with self.changed:
            if not self.changed.wait_for(lambda: found() or self.process.poll() is not None, timeout) or not found():
                raise AssertionError(f"the master printed no {pattern!r}:\n" + "\n".join(self.lines + self.errors))
            return found()

    def count(self, pattern):
        with self.changed:
            return sum(1 for line in self.lines if re.search(pattern, line))

    def stop(self):
        """Ctrl-C, as a person stops it."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            code = self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            code = self.process.wait()
        for reader in self.readers:
            reader.join(timeout=10)
        return code


@pytest.fixture
def served():
    shutil.rmtree(WORK / "work", ignore_errors=True)  # served, the master keeps its workbooks' files
    master = ServedMaster(WORK / "work")
    try:
        yield master
    finally:
        master.stop()
        print("\n".join(["-- the master printed:"] + master.lines + master.errors))


@pytest.fixture
def browser(tmp_path):
    if MISSING:
        pytest.skip(MISSING)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1200,1000", f"--user-data-dir={tmp_path / 'chromium'}"]:
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(options=options, service=Service(CHROMEDRIVER))
    try:
        yield driver
    finally:
        driver.quit()


@pytest.fixture
def foreign_page():
    """Another web page on this machine: a small server of its own, on another port (another origin)."""
    with tempfile.TemporaryDirectory() as folder:
        Path(folder, "index.html").write_text("<!doctype html><title>elsewhere</title><p>another page")
        handler = functools.partial(QuietHandler, directory=folder)
        with http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler) as server:
            thread = threading.Thread(target=server.serve_forever, daemon=True)
            thread.start()
            yield f"http://127.0.0.1:{server.server_address[1]}/"
            server.shutdown()
            thread.join(timeout=10)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


# ---- reading the page

ROWS = """return [...document.querySelectorAll('#packages tbody tr')].map(tr =>
            [...tr.cells].slice(1, 5).map(td => (td.querySelector('.badge') ?? td).textContent))"""
LOG = "return [...document.querySelectorAll('#log .line')].map(s => [s.className.split(' ')[1], s.textContent.trim()])"

# Opens a websocket from the current page and reports how it ended: "open", or "refused" when
# the handshake failed (a browser shows a page no HTTP status, only that it failed).
TRY_SOCKET = """const [url, done] = arguments;
                const ws = new WebSocket(url);
                ws.onopen = () => { ws.close(); done('open'); };
                ws.onerror = () => done('refused');"""


def until(driver, condition, timeout=60):
    return WebDriverWait(driver, timeout).until(lambda _: condition())


def add_package(driver, name, version, extras=()):
    """Through the dialog, by keyboard where it can be: Enter on "Add package…", Enter in the name."""
    driver.find_element(By.ID, "add").send_keys(Keys.ENTER)
    until(driver, lambda: driver.find_element(By.ID, "package-dialog").get_attribute("open") is not None)
    driver.find_element(By.ID, "name").send_keys(name, Keys.ENTER)
    until(driver, lambda: driver.find_element(By.ID, "submit").is_enabled())
    Select(driver.find_element(By.ID, "version")).select_by_value(version)
    for extra in extras:
        box = until(driver, lambda: driver.find_elements(By.CSS_SELECTOR, f"#extras input[value='{extra}']"))[0]
        box.send_keys(Keys.SPACE)
    driver.find_element(By.ID, "submit").click()


def click(driver, action, name):
    driver.find_element(By.CSS_SELECTOR, f"button[data-focus='{action}:{name}']").click()


def drag(driver, source, target, half="top"):
    """HTML5 drag and drop as the page sees it: WebDriver's own pointer actions never start one in
    Chromium, so the test dispatches the page's drag events itself."""
    driver.execute_script("""
        const [from, to, half] = arguments;
        const box = to.getBoundingClientRect();
        const y = half === 'top' ? box.top + 2 : box.bottom - 2;
        const data = new DataTransfer();
        const fire = (node, type) => node.dispatchEvent(new DragEvent(type,
            {bubbles: true, cancelable: true, dataTransfer: data, clientY: y}));
        fire(from, 'dragstart'); fire(to, 'dragover'); fire(to, 'drop'); fire(from, 'dragend');""",
                          source, target, half)


def test_the_panel_in_a_browser(browser, served, foreign_page):
    started = time.monotonic()
    url = served.wait_for(r"http://127\.0\.0\.1:(\d+)/\?token=\S+").group(0)
    kernel_pid = int(served.wait_for(r"started the kernel of budget-2027 \(process (\d+)\)").group(1))
    page = url.split("?")[0]
    d = browser

    # without the token there is no page
    d.get(page)
    assert "401 Unauthorized" in d.find_element(By.TAG_NAME, "body").text

    d.get(url)
    until(d, lambda: d.find_element(By.ID, "connection").text == "connected")
    until(d, lambda: d.find_element(By.ID, "workbook").get_attribute("value") == "budget-2027")

    add_package(d, "demo-greeter", "1.1.0", ["color"])
    until(d, lambda: d.execute_script(ROWS) == [["demo-greeter", "1.1.0", "color", "pending"]])
    add_package(d, "demo-palette", "0.2.0")
    until(d, lambda: len(d.execute_script(ROWS)) == 2)
    assert d.execute_script(ROWS)[1] == ["demo-palette", "0.2.0", "", "pending"]

    # one package installed: pip's lines stream into the log, then the page records the status
    click(d, "install", "demo-palette")
    until(d, lambda: d.execute_script(ROWS)[1][3] == "installed")
    log = d.execute_script(LOG)
    assert ["stdout", "Successfully installed demo-palette-0.2.0"] in log
    assert log[-1] == ["success", "Successfully installed demo-palette==0.2.0"]
    streamed = sum(1 for kind, _ in log if kind in ("stdout", "stderr"))

    # reorder: by button, then by dragging the row back to the top
    click(d, "down", "demo-greeter")
    until(d, lambda: [r[0] for r in d.execute_script(ROWS)] == ["demo-palette", "demo-greeter"])
    # the moved row keeps the focus (its "down" is disabled now that it is last: "up" takes it)
    until(d, lambda: d.switch_to.active_element.get_attribute("data-focus") == "up:demo-greeter")
    rows = d.find_elements(By.CSS_SELECTOR, "#packages tbody tr")
    drag(d, rows[1], rows[0], "top")
    until(d, lambda: [r[0] for r in d.execute_script(ROWS)] == ["demo-greeter", "demo-palette"])

    # the workbook's Python paths, normalised by the master
    paths = d.find_element(By.ID, "paths")
    paths.send_keys("lib", Keys.ENTER, Keys.ENTER, "lib", Keys.ENTER, "scripts")
    d.find_element(By.ID, "save-paths").click()
    until(d, lambda: paths.get_attribute("value") == "lib\nscripts")

    # install all, then edit, then restore what was installed
    d.find_element(By.ID, "install-all").click()
    until(d, lambda: d.find_element(By.ID, "install-all").text == "Install all"
          and [r[3] for r in d.execute_script(ROWS)] == ["installed", "installed"], timeout=120)
    until(d, lambda: [li.text for li in d.find_elements(By.CSS_SELECTOR, "#deps li")]
          == ["demo-greeter==1.1.0", "demo-palette==0.2.0"])
    click(d, "remove", "demo-palette")
    until(d, lambda: [r[0] for r in d.execute_script(ROWS)] == ["demo-greeter"])
    d.find_element(By.ID, "restore").click()
    until(d, lambda: d.execute_script(ROWS) == [["demo-greeter", "1.1.0", "color", "installed"],
                                                ["demo-palette", "0.2.0", "", "installed"]])

    d.execute_script("document.activeElement.blur()")
    ActionChains(d).move_to_element(d.find_element(By.TAG_NAME, "h1")).perform()  # no hover left over
    d.save_screenshot(str(SHOT))
    if os.environ.get("MORVANE_UPDATE_SCREENSHOT") == "1":
        (ROOT / "docs").mkdir(exist_ok=True)
        shutil.copyfile(SHOT, ROOT / "docs" / "panel.png")

    # refused: a websocket without the token, and one from another page (with the token)
    connected = served.count(r"master: IDE \S+ connected")
    ws = url.replace("http://", "ws://").replace("/?", "/ide?")
    assert d.execute_async_script(TRY_SOCKET, ws.split("?")[0]) == "refused"
    served.wait_for(r"master: refused /ide: 401 Unauthorized")
    d.get(foreign_page)
    assert d.execute_async_script(TRY_SOCKET, ws) == "refused"
    served.wait_for(rf"master: refused /ide: 403 Forbidden, Origin {re.escape(foreign_page.rstrip('/'))} is not")
    assert served.count(r"master: IDE \S+ connected") == connected

    # Ctrl-C ends the master cleanly, and its kernel with it
    assert served.stop() == 0
    assert served.errors == []
    assert not Path(f"/proc/{kernel_pid}").exists()
    FIGURES.update(chromium=d.capabilities.get("browserVersion", "?"), streamed=streamed,
                   seconds=time.monotonic() - started)


@figure_lines
def summary_lines():
    if pytestmark.args[0]:  # not on this build at all
        return
    if MISSING:
        yield f"[browser] skipped: {MISSING}"
    elif FIGURES:
        yield (f"[browser] the panel in headless Chromium {FIGURES['chromium'].split('.')[0]}: two packages added, "
               f"one installed ({FIGURES['streamed']} pip lines streamed), reordered by button and by drag, paths "
               f"saved, all installed, restored; refused: no token (401), another page's Origin (403); "
               f"master stopped by Ctrl-C with its kernel; {FIGURES['seconds']:.1f} s")

"""The IDE's package panel in a real browser: headless Chromium, driven with selenium, against the
example master serving the panel (`./run demo --serve`) in a process of its own.

The served master works in build/panel/work, emptied first. The test writes a screenshot of the
panel to build/panel/panel.png; with MORVANE_UPDATE_SCREENSHOT=1 it also copies it to docs/panel.png,
the README's picture (the test run itself never changes the checkout).
"""

import contextlib
import functools
import http.server
import json
import os
import re
import shutil
import signal
import socket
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
sys.path.insert(0, str(ROOT / "examples"))
from pip_manager import workbook_dir_name  # noqa: E402  (the name of a workbook's file)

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

    def __init__(self, workdir, *args):
        env = dict(os.environ, PYTHONASYNCIODEBUG="1")
        self.process = subprocess.Popen(
            [sys.executable, "-X", "dev", "-W", "error", str(ROOT / "examples" / "master.py"), "--serve",
             "--workdir", str(workdir), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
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


@contextlib.contextmanager
def other_ide(url):
    """Another IDE client of the same master (a program, so it sends no Origin): its changes show in
    the page. Yields a function that sends one message for the workbook."""
    from websockets.sync.client import connect
    with connect(url.replace("http://", "ws://").replace("/?", "/ide?"), open_timeout=60, max_size=None) as ws:
        yield lambda **message: ws.send(json.dumps({"workbook_id": WB, **message}))


# ---- reading the page

WB = "budget-2027"
ROWS = """return [...document.querySelectorAll('#packages tbody tr')].map(tr =>
            [...tr.cells].slice(1, 5).map(td => (td.querySelector('.badge') ?? td.firstChild ?? td).textContent))"""
LOG = "return [...document.querySelectorAll('#log .line')].map(s => [s.className.split(' ')[1], s.textContent.trim()])"
ERRORS = "return [...document.querySelectorAll('#packages tbody tr')].map(tr => tr.querySelector('.error-text')?.textContent ?? null)"
# Whether a spinner showed on a row at any moment from now on (an install is over in a second or two).
WATCH_SPINNER = """window.spinnerRows = new Set();
                   new MutationObserver(() => document.querySelectorAll('tr.installing .spinner').forEach(
                       s => window.spinnerRows.add(s.closest('tr').dataset.index)))
                       .observe(document.body, {subtree: true, childList: true});"""

# Opens a websocket from the current page and reports how it ended: "open", or "refused" when
# the handshake failed (a browser shows a page no HTTP status, only that it failed).
TRY_SOCKET = """const [url, done] = arguments;
                const ws = new WebSocket(url);
                ws.onopen = () => { ws.close(); done('open'); };
                ws.onerror = () => done('refused');"""


def until(driver, condition, timeout=60):
    return WebDriverWait(driver, timeout, poll_frequency=0.1).until(lambda _: condition())


def text_of(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def add_package(driver, name, version, extras=()):
    """Through the dialog, by keyboard where it can be: Enter on "Add package…", Enter in the name."""
    driver.find_element(By.ID, "add").send_keys(Keys.ENTER)
    until(driver, lambda: driver.find_element(By.ID, "package-dialog").get_attribute("open") is not None)
    driver.find_element(By.ID, "name").send_keys(name, Keys.ENTER)
    until(driver, lambda: driver.find_element(By.ID, "submit").is_enabled())
    Select(driver.find_element(By.ID, "version")).select_by_value(version)
    for extra in extras:
        box = until(driver, lambda: driver.find_elements(By.CSS_SELECTOR, f"#extras input[value='{extra}']"))[0]
        if not box.is_selected():
            box.send_keys(Keys.SPACE)
    driver.find_element(By.ID, "submit").click()


def click(driver, action, name):
    driver.find_element(By.CSS_SELECTOR, f"button[data-focus='{action}:{name}']").click()


def confirm(driver, expected_title):
    """The page's own confirmation dialog: it must ask, then Enter says yes (the focus is on its Yes)."""
    until(driver, lambda: driver.find_element(By.ID, "confirm").get_attribute("open") is not None)
    assert driver.find_element(By.ID, "confirm-title").text == expected_title
    driver.switch_to.active_element.send_keys(Keys.ENTER)
    until(driver, lambda: driver.find_element(By.ID, "confirm").get_attribute("open") is None)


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
    port = int(re.search(r":(\d+)/", url)[1])
    kernel_pid = int(served.wait_for(r"started the kernel of budget-2027 \(process (\d+)\)").group(1))
    page = url.split("?")[0]
    d = browser

    # without the token there is no page
    d.get(page)
    assert "401 Unauthorized" in d.find_element(By.TAG_NAME, "body").text

    d.get(url)
    until(d, lambda: text_of(d, "connection") == "connected")
    until(d, lambda: d.find_element(By.ID, "workbook").get_attribute("value") == WB)
    assert not d.find_element(By.ID, "restore").is_enabled()  # nothing installed yet: nothing to restore to

    # the add dialog suggests the index's names as you type
    d.find_element(By.ID, "add").click()
    d.find_element(By.ID, "name").send_keys("demo")
    until(d, lambda: d.execute_script("return [...document.querySelectorAll('#names option')].map(o => o.value)")
          == ["demo-greeter", "demo-palette"])
    d.find_element(By.ID, "cancel").click()

    add_package(d, "demo-greeter", "1.1.0", ["color"])
    until(d, lambda: d.execute_script(ROWS) == [["demo-greeter", "1.1.0", "color", "pending"]])
    add_package(d, "demo-palette", "0.2.0")
    until(d, lambda: len(d.execute_script(ROWS)) == 2)
    assert d.execute_script(ROWS)[1] == ["demo-palette", "0.2.0", "", "pending"]

    # one package installed: pip's lines stream into the log, then the page records the status
    d.execute_script(WATCH_SPINNER)
    click(d, "install", "demo-palette")
    until(d, lambda: d.execute_script(ROWS)[1][3] == "installed")
    log = d.execute_script(LOG)
    assert ["stdout", "Successfully installed demo-palette-0.2.0"] in log
    assert log[-1] == ["success", "Successfully installed demo-palette==0.2.0"]
    streamed = sum(1 for kind, _ in log if kind in ("stdout", "stderr"))
    assert d.execute_script("return [...window.spinnerRows]") == ["1"]  # on its row, while it installed

    # reorder: by button, then by dragging the row back to the top
    click(d, "down", "demo-greeter")
    until(d, lambda: [r[0] for r in d.execute_script(ROWS)] == ["demo-palette", "demo-greeter"])
    # the moved row keeps the focus (its "down" is disabled now that it is last: "up" takes it)
    until(d, lambda: d.switch_to.active_element.get_attribute("data-focus") == "up:demo-greeter")
    rows = d.find_elements(By.CSS_SELECTOR, "#packages tbody tr")
    drag(d, rows[1], rows[0], "top")
    until(d, lambda: [r[0] for r in d.execute_script(ROWS)] == ["demo-greeter", "demo-palette"])

    # install all: it ends when the master says the set ended, not at the next full update (the
    # paths saved meanwhile send one); a spinner on the row being installed
    d.execute_script(WATCH_SPINNER)
    d.find_element(By.ID, "install-all").click()
    assert text_of(d, "install-all") == "Installing…"
    paths = d.find_element(By.ID, "paths")
    paths.send_keys("lib", Keys.ENTER, Keys.ENTER, "lib", Keys.ENTER, "scripts")
    d.find_element(By.ID, "save-paths").click()
    until(d, lambda: text_of(d, "paths-status") == "Saved: 2 paths")
    assert paths.get_attribute("value") == "lib\nscripts"
    assert text_of(d, "install-all") == "Installing…" and not d.find_element(By.ID, "install-all").is_enabled()
    until(d, lambda: text_of(d, "notice-text") == "Install all: 2 packages installed", timeout=120)
    assert text_of(d, "install-all") == "Install all" and d.find_element(By.ID, "install-all").is_enabled()
    assert [r[3] for r in d.execute_script(ROWS)] == ["installed", "installed"]
    assert d.execute_script("return [...window.spinnerRows].sort()") == ["0", "1"]
    until(d, lambda: [li.text for li in d.find_elements(By.CSS_SELECTOR, "#deps li")]
          == ["demo-greeter==1.1.0", "demo-palette==0.2.0"])

    # remove and restore ask first; the focus stays in the list after a remove
    until(d, lambda: d.find_element(By.ID, "restore").is_enabled())
    click(d, "remove", "demo-palette")
    confirm(d, "Remove demo-palette?")
    until(d, lambda: [r[0] for r in d.execute_script(ROWS)] == ["demo-greeter"])
    until(d, lambda: d.switch_to.active_element.get_attribute("data-focus") == "remove:demo-greeter")
    d.find_element(By.ID, "restore").click()
    confirm(d, "Restore the last install's list?")
    until(d, lambda: d.execute_script(ROWS) == [["demo-greeter", "1.1.0", "color", "installed"],
                                                ["demo-palette", "0.2.0", "", "installed"]])

    d.execute_script("document.activeElement.blur()")
    ActionChains(d).move_to_element(d.find_element(By.TAG_NAME, "h1")).perform()  # no hover left over
    d.save_screenshot(str(SHOT))
    if os.environ.get("MORVANE_UPDATE_SCREENSHOT") == "1":
        (ROOT / "docs").mkdir(exist_ok=True)
        shutil.copyfile(SHOT, ROOT / "docs" / "panel.png")

    with other_ide(url) as other:
        # a failed install says so within seconds, on its row and in the notice; the buttons come back
        other(type="update_workbook_package", package_name="demo-palette", version="9.9")
        until(d, lambda: d.execute_script(ROWS)[1] == ["demo-palette", "9.9", "", "pending update"])
        d.find_element(By.ID, "install-all").click()
        why = "pip exited with status 1 installing demo-palette==9.9: No matching distribution found for demo-palette==9.9"
        until(d, lambda: text_of(d, "notice-text") == f"Install all: 1 installed, 1 failed: demo-palette: {why}",
              timeout=120)
        assert d.execute_script(ERRORS) == [None, why]
        assert [r[3] for r in d.execute_script(ROWS)] == ["installed", "error"]
        assert d.find_element(By.ID, "install-all").is_enabled()
        click(d, "install", "demo-palette")  # the reason of a single install's failure, inline too
        until(d, lambda: d.execute_script(ERRORS)[1] == why and d.execute_script(ROWS)[1][3] == "error")

        # duplicates: adding a listed name changes that entry; a second entry of a name (another
        # IDE added it) is changed and removed on its own row
        add_package(d, "demo-palette", "0.2.0")
        until(d, lambda: d.execute_script(ROWS)[1] == ["demo-palette", "0.2.0", "", "pending update"])
        assert len(d.execute_script(ROWS)) == 2
        other(type="add_workbook_package", package_name="demo-greeter", version="1.0.0")
        until(d, lambda: len(d.execute_script(ROWS)) == 3)
        assert len(d.find_elements(By.CSS_SELECTOR, "#packages .tag")) == 2  # "listed twice", on both rows
        click(d, "edit", "demo-greeter#2")
        until(d, lambda: d.find_element(By.ID, "submit").is_enabled())
        assert d.find_element(By.ID, "version").get_attribute("value") == "1.0.0"
        Select(d.find_element(By.ID, "version")).select_by_value("1.1.0")
        d.find_element(By.ID, "submit").click()
        until(d, lambda: d.execute_script(ROWS) == [["demo-greeter", "1.1.0", "color", "installed"],
                                                    ["demo-palette", "0.2.0", "", "pending update"],
                                                    ["demo-greeter", "1.1.0", "", "pending update"]])
        click(d, "remove", "demo-greeter#2")
        confirm(d, "Remove demo-greeter?")
        until(d, lambda: d.execute_script(ROWS) == [["demo-greeter", "1.1.0", "color", "installed"],
                                                    ["demo-palette", "0.2.0", "", "pending update"]])

        # names that are no plain words, a 100 KB name, malformed extras: shown as they are
        long = "n" * 100_000
        for name, extras in [("constructor", []), ("__proto__", []), (long, []), ("odd", "abc"), ("five", 5)]:
            other(type="add_workbook_package", package_name=name, version="1.0", extras=extras)
        until(d, lambda: len(d.execute_script(ROWS)) == 7)
        shown = d.execute_script(ROWS)[2:]
        assert [row[0] for row in shown] == ["constructor", "__proto__", "n" * 200 + "… (+99,800 characters)",
                                             "odd", "five"]
        assert [row[2] for row in shown] == ["", "", "", '"abc"', "5"]
        assert d.execute_script(ERRORS)[2:] == [None] * 5  # no error made up from Object's own members
        assert d.execute_script("""return [...document.querySelectorAll('#packages tbody tr')].every(tr => {
            const box = tr.querySelector('button.remove').getBoundingClientRect();
            return box.right <= document.documentElement.clientWidth && box.width > 0; })""")
        assert [b.is_enabled() for b in d.find_elements(By.CSS_SELECTOR, "button.install")][4:] == [
            True, False, False]  # the long name is a name; "abc" and 5 are no extras

    # refused: a websocket without the token, and one from another page (with the token)
    connected = served.count(r"master: IDE \S+ connected")
    ws = url.replace("http://", "ws://").replace("/?", "/ide?")
    assert d.execute_async_script(TRY_SOCKET, ws.split("?")[0]) == "refused"
    served.wait_for(r"master: refused /ide: 401 Unauthorized")
    d.get(foreign_page)
    assert d.execute_async_script(TRY_SOCKET, ws) == "refused"
    served.wait_for(rf"master: refused /ide: 403 Forbidden, Origin {re.escape(foreign_page.rstrip('/'))} is not")
    assert served.count(r"master: IDE \S+ connected") == connected

    # under the other loopback name the page works as well; a lost connection comes back by itself
    d.get(url.replace("127.0.0.1", "localhost"))
    until(d, lambda: text_of(d, "connection") == "connected")
    until(d, lambda: len(d.execute_script(ROWS)) == 7)
    d.execute_script("socket.close()")
    until(d, lambda: text_of(d, "connection").startswith("disconnected: reconnecting in"))
    until(d, lambda: text_of(d, "connection") == "connected")
    until(d, lambda: len(d.execute_script(ROWS)) == 7)

    # Ctrl-C ends the master cleanly, and its kernel with it; the page retries meanwhile
    assert served.stop() == 0
    assert served.errors == []
    assert not Path(f"/proc/{kernel_pid}").exists()
    until(d, lambda: text_of(d, "connection").startswith("disconnected: reconnecting in"))

    # served again: on the same port, which the workdir remembers, with a new token, which the page says it
    # needs; at the new address the list, the paths and the record of the last install are back, so
    # Restore restores
    again = ServedMaster(WORK / "work")
    try:
        new_url = again.wait_for(rf"http://127\.0\.0\.1:{port}/\?token=\S+").group(0)
        until(d, lambda: text_of(d, "connection") == "The master was restarted with a new token: "
                                                     "open the address it printed", timeout=60)
        d.get(new_url)
        until(d, lambda: text_of(d, "connection") == "connected")
        until(d, lambda: len(d.execute_script(ROWS)) == 7)
        assert d.find_element(By.ID, "paths").get_attribute("value") == "lib\nscripts"
        until(d, lambda: d.find_element(By.ID, "restore").is_enabled())
        d.find_element(By.ID, "restore").click()
        confirm(d, "Restore the last install's list?")
        until(d, lambda: d.execute_script(ROWS) == [["demo-greeter", "1.1.0", "color", "installed"]])
        assert again.stop() == 0 and again.errors == []
    finally:
        again.stop()
    FIGURES.update(chromium=d.capabilities.get("browserVersion", "?"), streamed=streamed,
                   seconds=time.monotonic() - started)


def enabled(d, selector):
    """Whether each element the selector finds is enabled, read at one moment (the rows re-render)."""
    return d.execute_script("return [...document.querySelectorAll(arguments[0])].map(e => !e.disabled)", selector)


def open_panel(d, served):
    """The page at the address the master printed, connected, showing the workbook; the address."""
    url = served.wait_for(r"http://127\.0\.0\.1:\d+/\?token=\S+").group(0)
    d.get(url)
    until(d, lambda: text_of(d, "connection") == "connected")
    until(d, lambda: d.find_element(By.ID, "workbook").get_attribute("value") == WB)
    return url


def test_a_stored_list_of_values_that_are_no_entries_is_removed_row_by_row(browser, tmp_path):
    """Whatever a workbook's file holds, the user can remove it from the panel; and a message from
    the master that is no JSON is said in a sentence."""
    entry = {"name": "demo-palette", "version": "0.2.0", "extras": [], "status": "installed"}
    work = tmp_path / "work"
    (work / "workbooks").mkdir(parents=True)
    (work / "workbooks" / f"{workbook_dir_name(WB)}.json").write_text(json.dumps(
        {"workbook_id": WB, "python_paths": [], "packages": [entry, 7, "demo-greeter==1.0.0", None, {**entry}]}))
    served = ServedMaster(work)
    try:
        d = browser
        open_panel(d, served)
        until(d, lambda: len(d.execute_script(ROWS)) == 5)
        assert enabled(d, "button.remove") == [True] * 5
        for shown, left in [("7", 4), ("demo-greeter==1.0.0", 3), ("null", 2), ("demo-palette#2", 1)]:
            click(d, "remove", shown)
            confirm(d, f"Remove {shown.split('#')[0]}?")
            until(d, lambda: len(d.execute_script(ROWS)) == left)
        assert d.execute_script(ROWS) == [["demo-palette", "0.2.0", "", "installed"]]
        assert d.find_element(By.ID, "notice").get_attribute("hidden") is not None  # nothing failed

        d.execute_script("""socket.dispatchEvent(new MessageEvent("message", {data: '{"version": Infinity}'}))""")
        until(d, lambda: text_of(d, "notice-text") == "The master sent a message this page cannot read (it is not "
                                                      "JSON), so the page left it out; the log below shows its start.")
        assert served.stop() == 0 and served.errors == []
    finally:
        served.stop()


def test_the_list_waits_while_it_installs_and_an_error_shows_on_the_row_that_failed(browser, served):
    d = browser
    url = open_panel(d, served)
    with other_ide(url) as other:  # a name listed twice: one installs, the other cannot
        other(type="add_workbook_package", package_name="demo-greeter", version="1.1.0", extras=["color"])
        other(type="add_workbook_package", package_name="demo-greeter", version="9.9.9")
    until(d, lambda: len(d.execute_script(ROWS)) == 2)

    d.find_element(By.ID, "install-all").click()
    # while the set installs, its list waits: nothing that would change it is offered
    row_buttons = "#packages button.up, #packages button.down, #packages button.edit, #packages button.remove"
    assert not any(enabled(d, row_buttons))
    assert not d.find_element(By.ID, "add").is_enabled() and not d.find_element(By.ID, "restore").is_enabled()
    assert d.find_element(By.ID, "locked").is_displayed()
    assert d.execute_script("return [...document.querySelectorAll('#packages tbody tr')].map(tr => tr.draggable)") == [
        False, False]
    why = ("pip exited with status 1 installing demo-greeter==9.9.9: "
           "No matching distribution found for demo-greeter==9.9.9")
    until(d, lambda: text_of(d, "notice-text") == f"Install all: 1 installed, 1 failed: demo-greeter: {why}",
          timeout=120)
    assert not d.find_element(By.ID, "locked").is_displayed() and d.find_element(By.ID, "add").is_enabled()
    assert enabled(d, "button.remove") == [True, True]
    # package_errors is keyed by name: the reason shows on the row that failed, not on its installed twin
    assert [r[3] for r in d.execute_script(ROWS)] == ["installed", "error"]
    assert d.execute_script(ERRORS) == [None, why]

    # a restore brings back what was installed, and what no longer applies goes, also after a reload
    until(d, lambda: d.find_element(By.ID, "restore").is_enabled())
    d.find_element(By.ID, "restore").click()
    confirm(d, "Restore the last install's list?")
    until(d, lambda: d.execute_script(ROWS) == [["demo-greeter", "1.1.0", "color", "installed"]])
    assert d.execute_script(ERRORS) == [None]
    d.refresh()
    until(d, lambda: text_of(d, "connection") == "connected")
    until(d, lambda: d.execute_script(ROWS) == [["demo-greeter", "1.1.0", "color", "installed"]])
    assert d.execute_script(ERRORS) == [None]


def test_a_master_served_again_on_another_port_is_said_to_be_elsewhere(browser, served):
    d = browser
    open_panel(d, served)
    assert served.stop() == 0
    with socket.socket() as probe:  # a port that is free now
        probe.bind(("127.0.0.1", 0))
        other_port = probe.getsockname()[1]
    again = ServedMaster(WORK / "work", "--port", str(other_port))
    try:
        new_url = again.wait_for(rf"http://127\.0\.0\.1:{other_port}/\?token=\S+").group(0)
        until(d, lambda: text_of(d, "connection") == "The master is not at this address: start it again "
                                                     "(./run demo --serve) and open the address it prints", timeout=90)
        d.get(new_url)
        until(d, lambda: text_of(d, "connection") == "connected")
        assert again.stop() == 0 and again.errors == []
    finally:
        again.stop()


@figure_lines
def summary_lines():
    if pytestmark.args[0]:  # not on this build at all
        return
    if MISSING:
        yield f"[browser] skipped: {MISSING}"
    elif FIGURES:
        yield (f"[browser] the panel in headless Chromium {FIGURES['chromium'].split('.')[0]}: two packages added, "
               f"one installed ({FIGURES['streamed']} pip lines streamed), reordered by button and by drag, paths "
               f"saved, all installed (to the set's end), removed and restored after a confirmation, a failed "
               f"install shown on its row, duplicates edited on their own rows, odd names and extras shown as "
               f"they are; refused: no token (401), another page's Origin (403); reconnected under the other "
               f"loopback name; master stopped by Ctrl-C with its kernel, served again with its record; "
               f"{FIGURES['seconds']:.1f} s")

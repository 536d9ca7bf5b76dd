#!/usr/bin/python3
"""The operator console in a real browser (headless Chromium driven by Selenium) against the
built service and sandbox: register through the page, watch the counts follow posted sales,
see the lottery countdown warn, send now, resend a rejected sale, manage an exchange service,
look a sale up and scan its QR code, print it, return it, read the merchants; in Mongolian and
English, at a till's 1024x600 and on a phone, by keyboard, with every control named, readable
contrast and a clean browser console. Screenshots of each panel go to BUILD/console-screenshots/.

    python3 tests/console/console_test.py --build build
"""

import argparse
import os
import sys

try:
    import selenium  # noqa: F401
except ImportError:
    # Debian's python3-selenium lives beside the system interpreter.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

import json
import re
import shutil
import tempfile
import time
import traceback
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import (
    NoSuchElementException,
    StaleElementReferenceException,
    TimeoutException,
)
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

sys.path.insert(0, str(Path(__file__).resolve().parent))
import page_checks  # noqa: E402
from stack import Shop, decode_qr_image, environment_ready  # noqa: E402

SOURCE = Path(__file__).resolve().parents[2]
PANELS = ["state", "registration", "rejected", "receipts", "returns", "exchanges", "merchants"]
TILL = (1024, 600)
PHONE = (390, 844)
# Flags without which Chromium's own connections are refused on a closed network.
CHROMIUM_FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-dev-shm-usage", "--lang=mn",
]


class ConsoleTest:
    def __init__(self, build, folder):
        self.build = Path(build).resolve()
        self.shots = self.build / "console-screenshots"
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir(parents=True)
        self.folder = Path(folder)
        self.shop = Shop(self.build, SOURCE, self.folder)
        self.driver = None
        self.log = None
        self.sales = {}

    # ---- browser helpers

    def start_browser(self):
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in CHROMIUM_FLAGS:
            options.add_argument(flag)
        options.add_argument(f"--user-data-dir={self.folder / 'chromium'}")
        options.add_argument(f"--window-size={TILL[0]},{TILL[1]}")
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(20)
        self.viewport(*TILL)
        self.log = page_checks.ConsoleLog(
            self.driver, self.shop.service_url, f"http://127.0.0.1:{self.shop.identity_port}")

    def viewport(self, width, height):
        # The window's inner size, whatever the frame around it takes.
        self.driver.execute_cdp_cmd(
            "Emulation.setDeviceMetricsOverride",
            {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 600},
        )

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.find(css).text

    def wait(self, what, condition, seconds=20):
        try:
            # Panels redraw their rows: an element read while it is replaced is read again.
            return WebDriverWait(
                self.driver, seconds, poll_frequency=0.1,
                ignored_exceptions=(NoSuchElementException, StaleElementReferenceException),
            ).until(lambda d: condition())
        except TimeoutException:
            raise AssertionError(f"waited {seconds} s for {what}") from None

    def wait_text(self, css, needle, seconds=20):
        self.wait(f"{needle!r} in {css}", lambda: needle in self.find(css).text, seconds)

    def open_panel(self, name):
        self.find(f'nav a[data-panel="{name}"]').click()
        self.wait(f"panel {name}", lambda: self.find(f"#panel-{name}").is_displayed())

    def fill(self, css, value):
        field = self.find(css)
        field.clear()
        field.send_keys(value)

    def shot(self, name):
        self.driver.save_screenshot(str(self.shots / f"{name}.png"))

    def health(self):
        return json.loads(self.shop.api("GET", "/rest/health")[1])

    def no_console_faults(self, service_down=False):
        faults = self.log.collect(service_down)
        assert not faults, "browser console:\n" + "\n".join(faults)

    # ---- the steps, in the order an installer and an operator meet them

    def step_unregistered_terminal(self):
        self.driver.get(self.shop.service_url + "/")  # "/" leads to the console
        self.wait("the first report", lambda: self.find("#state-reasons li").is_displayed())
        assert self.driver.execute_script("return document.documentElement.lang") == "mn"
        assert "Терминал бүртгэгдээгүй" in self.text("#state-reasons"), self.text("#state-reasons")
        # The service's own words stand beside the explanation, as it sent them.
        assert "the terminal is not registered" in self.text("#state-reasons")
        assert self.find('#state-reasons a[href="#registration"]').is_displayed()
        assert self.driver.execute_script(
            "return document.querySelector('link[rel=icon]').href.endsWith('/web/favicon.svg')")
        assert self.shop.api("GET", "/web/favicon.svg")[0] == 200
        self.shot("state-unregistered")
        self.open_panel("merchants")
        self.wait_text("#merchants-status", "Эхлээд терминалыг бүртгүүлнэ үү.")
        assert self.driver.execute_script("return document.querySelectorAll('#merchants-list section').length") == 0
        self.open_panel("state")
        self.no_console_faults()

    def step_registration(self):
        self.find('#state-reasons a[href="#registration"]').click()
        self.wait("the sign-in form", lambda: self.find("#login-form").is_displayed())
        self.wait_text("#reg-identity-url", f"127.0.0.1:{self.shop.identity_port}")
        self.fill("#login-user", self.shop.user)
        self.fill("#login-password", "not-the-password")
        self.find("#login-submit").click()
        # The identity server's refusal, in its own words.
        self.wait_text("#reg-result", "Invalid user credentials")
        self.fill("#login-password", self.shop.password)
        self.find("#login-password").send_keys(Keys.ENTER)
        self.wait("the operators", lambda: self.find("#operator-form").is_displayed())
        assert "Демо оператор" in self.text("#operator-list"), self.text("#operator-list")
        assert self.find("#login-password").get_attribute("value") == ""
        self.shot("registration-operators")
        self.find("#register-submit").click()
        self.wait_text("#reg-result", "Терминал бүртгэгдлээ", seconds=30)
        assert self.health()["registered"]
        self.wait_text("#reg-status", "бүртгэлтэй")
        # Nothing of the sign-in outlives the page: only the language is kept.
        kept = self.driver.execute_script(
            "return [Object.keys(localStorage), Object.keys(sessionStorage), document.cookie]")
        assert kept[0] in ([], ["kvitra.console.language"]) and kept[1] == [] and kept[2] == "", kept
        self.no_console_faults()

    def send_now(self):
        self.open_panel("state")
        # The last pass's result goes, so the next one is told apart even within the same second.
        self.driver.execute_script("document.getElementById('send-result').textContent = ''")
        self.find("#send-now").click()
        self.wait_text("#send-result", "дууслаа", seconds=60)
        assert "error" not in self.find("#send-result").get_attribute("class")

    def shown_count(self, css):
        text = self.text(css)
        return int(text) if text.isdigit() else None

    def step_counts_follow_sales(self):
        self.send_now()  # brings district codes and bank accounts, opens the lottery
        self.wait("the lottery countdown", lambda: "хүртэл" in self.text("#state-countdown"))
        waiting = lambda: (self.shown_count("#state-pending") or 0) + (self.shown_count("#state-awaiting") or 0)
        before = waiting()
        # The reasons list is kept between polls when nothing changed (no flicker).
        self.driver.execute_script("document.getElementById('state-summary').__kept = true")
        self.sales["sale"] = self.shop.post_sale("sample-receipt.json")
        self.sales["rejected"] = self.shop.post_sale("sample-receipt-rejected.json")
        self.wait("the counts to follow two sales", lambda: waiting() == before + 2, seconds=12)
        assert self.driver.execute_script("return document.getElementById('state-summary').__kept === true")
        self.shot("state-registered")
        self.no_console_faults()

    def step_lottery_countdown(self):
        """Under 24 hours the countdown is a warning, past the deadline a refusal: the page's
        clock is moved on, the service's report stays as it is."""
        self.open_panel("state")
        refused_from = self.health()["lotteryRefusedFrom"]
        self.driver.execute_script("""
            const realNow = Date.now.bind(Date);
            window.__realNow = realNow;
            window.__moveClockTo = (ms) => { const ahead = ms - realNow(); Date.now = () => realNow() + ahead; };""")
        countdown = "#state-countdown"
        for hours_left, needle, level in ((23, "баримтаа одоо илгээнэ үү", "warning"), (-1, "дугаар олгохгүй байна", "error")):
            self.driver.execute_script(
                "window.__moveClockTo(Date.parse(arguments[0]) - arguments[1] * 3600e3)", refused_from, hours_left)
            self.wait(f"the countdown {hours_left} h before the deadline",
                      lambda: needle in self.text(countdown) and level in self.find(countdown).get_attribute("class"),
                      seconds=5)
            if level == "warning":
                assert self.text(countdown).startswith(("22 цаг 59 мин", "23 цаг")), self.text(countdown)
                self.shot("state-lottery-warning")
        self.driver.execute_script("Date.now = window.__realNow")
        self.wait("the countdown back to normal", lambda: "хүртэл" in self.text(countdown)
                  and not {"warning", "error"} & set(self.find(countdown).get_attribute("class").split()), seconds=5)
        self.no_console_faults()

    def step_rejected_sale_resent(self):
        rejected_id = self.sales["rejected"]["id"]
        self.send_now()  # sends both sales
        self.send_now()  # the check learns the verdicts
        self.wait("the rejected count in the menu", lambda: self.text("#rejected-count") == "1")
        self.wait_text("#state-reasons", "Төв сервер баримт татгалзсан")
        self.shot("state-needs-attention")
        self.open_panel("rejected")
        row = f'#rejected-table tr[data-id="{rejected_id}"]'
        self.wait("the rejected sale", lambda: self.find(row).is_displayed())
        assert ".13" in self.text(row), self.text(row)  # the sandbox's reason, as it gave it
        self.shot("rejected")
        # The sandbox now confirms sales of 10.13: the resent sale goes through.
        self.shop.start_sandbox(reject_total_suffix="")
        self.find(f"{row} button.resend").click()
        self.wait_text("#rejected-result", "Дахин илгээлээ", seconds=20)
        self.wait_text("#rejected-status", "Татгалзсан баримт алга")
        self.no_console_faults()

    def step_exchange_service(self):
        self.open_panel("exchanges")
        self.wait_text("#exchange-status", "Бүртгэлтэй сервис алга")
        self.fill("#ex-order", "5")
        self.fill("#ex-name", "Төлбөрийн терминал")
        Select(self.find("#ex-type")).select_by_value("PAYMENT")
        Select(self.find("#ex-status")).select_by_value("INACTIVE")
        self.fill("#ex-url", "http://127.0.0.1:9/pay")
        self.find("#exchange-save").click()
        # The registry's message beside the field it names.
        self.wait_text("#ex-code-error", 'PAYMENT нөхцөлд "code" талбарын утга заавал бөглөнө.')
        assert self.find("#ex-code").get_attribute("aria-invalid") == "true"
        assert self.driver.execute_script("return document.activeElement.id") == "ex-code"
        self.shot("exchanges-mistake")
        self.fill("#ex-code", "CARD-POS")
        self.find("#exchange-save").click()
        row = '#exchange-table tr[data-order="5"]'
        self.wait("the new service", lambda: self.find(row).is_displayed())
        assert self.find("#ex-code-error").text == ""
        self.find(f"{row} button.edit").click()
        assert self.find("#ex-name").get_attribute("value") == "Төлбөрийн терминал"
        self.fill("#ex-name", "Картын терминал")
        self.find("#exchange-save").click()
        self.wait_text(row, "Картын терминал")
        self.shot("exchanges")
        self.find(f"{row} button.delete").click()
        self.find(f"{row} button.confirm-delete").click()
        self.wait_text("#exchange-status", "Бүртгэлтэй сервис алга")
        assert self.shop.api("GET", "/rest/exchanges")[1].strip() == "[]"
        self.no_console_faults()

    def step_receipt_lookup_and_qr(self):
        sale = self.shop.post_sale("sample-receipt.json")
        self.sales["looked-up"] = sale
        self.open_panel("receipts")
        self.fill("#lookup-id", "0" * 33)
        self.find("#lookup-submit").click()
        self.wait_text("#lookup-result", f"no stored receipt with id {'0' * 33}")
        # By keyboard: focus the field, type, Enter.
        self.fill("#lookup-id", sale["id"])
        self.find("#lookup-id").send_keys(Keys.ENTER)
        self.wait("the receipt", lambda: self.find("#receipt-doc").is_displayed())
        receipt = self.text("#receipt-doc")
        for expected in (sale["lottery"], "545.00", "Дэлгүүр", "Түрээслэгч", "Талх", "Бэлэн"):
            assert expected in receipt, f"{expected!r} not in the receipt:\n{receipt}"
        self.wait("the QR image", lambda: self.driver.execute_script(
            "const i = document.getElementById('receipt-qr'); return i.complete && i.naturalWidth > 0"))
        self.driver.execute_script("document.getElementById('receipt-qr').scrollIntoView()")
        self.shot("receipt")
        # What a phone's camera would read from the image on screen, and from the SVG itself.
        on_screen = self.shots / "receipt-qr-on-screen.png"
        self.find("#receipt-qr").screenshot(str(on_screen))
        self.check_qr_text(decode_qr_image(on_screen), sale)
        svg_status, svg = self.shop.api("GET", f"/rest/receipt/{sale['id']}/qr.svg")
        assert svg_status == 200 and svg.startswith("<svg"), svg[:200]
        (self.shots / "receipt-qr.svg").write_text(svg)

        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
        assert self.find("#receipt-doc").is_displayed()
        for hidden in ("nav.tabs", "#lookup-form", "#print-receipt", "header.top"):
            assert not self.find(hidden).is_displayed(), f"{hidden} shows in print"
        self.shot("receipt-print")
        self.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})

        svg_url = f"{self.shop.service_url}/rest/receipt/{sale['id']}/qr.svg"
        self.no_console_faults()
        self.driver.get(svg_url)
        rendered = self.shots / "receipt-qr-svg.png"
        self.find("svg").screenshot(str(rendered))
        self.check_qr_text(decode_qr_image(rendered), sale)
        self.driver.get(self.shop.service_url + "/web/#receipts")
        self.wait("the console again", lambda: self.find("#panel-receipts").is_displayed())
        # A document of its own: the browser asks for the site's icon at /favicon.ico.
        faults = self.log.collect(also_answered=re.escape(self.shop.service_url) + r"/favicon\.ico - ")
        assert not faults, "browser console:\n" + "\n".join(faults)

    def check_qr_text(self, text, sale):
        assert re.fullmatch(r"\d{100,}", text), text[:80]
        read = self.shop.read_qr_text(text)
        assert read["id"] == sale["id"] and read["lottery"] == sale["lottery"], (read, sale)

    def step_return(self):
        sale = self.sales["looked-up"]
        self.fill("#lookup-id", sale["id"])
        self.find("#lookup-submit").click()
        self.wait("the receipt", lambda: self.find("#return-receipt").is_displayed())
        self.find("#return-receipt").click()
        self.wait("the return form", lambda: self.find("#panel-returns").is_displayed())
        assert self.find("#return-id").get_attribute("value") == sale["id"]
        assert self.find("#return-date").get_attribute("value") == sale["date"]
        self.fill("#return-date", "2024-3-5")
        self.find("#return-submit").click()
        self.wait_text("#return-date-error", "ОООО-СС-ӨӨ")
        self.fill("#return-date", sale["date"])
        self.find("#return-submit").click()
        self.wait("the confirmation", lambda: self.find("#return-confirm-box").is_displayed())
        assert self.driver.execute_script("return document.activeElement.id") == "return-confirm"
        self.find("#return-confirm").click()
        self.wait_text("#return-result", "буцаалт хадгалагдлаа")
        self.shot("returns")
        # The same return again: the service's refusal as it words it.
        self.find("#return-id").send_keys(sale["id"])
        self.fill("#return-date", sale["date"])
        self.find("#return-submit").click()
        self.find("#return-confirm").click()
        self.wait("the refusal", lambda: "error" in self.find("#return-result").get_attribute("class"))
        assert self.text("#return-result").startswith("Үйлчилгээний хариу:"), self.text("#return-result")
        self.no_console_faults()

    def step_merchants(self):
        self.open_panel("merchants")
        # Each merchant with its own customers and accounts, as the central server sent them.
        expected = {
            "12345678901": ("Дэлгүүр", "Түрээслэгч", "5012345678", "Хаан банк", "MN580005005012345678"),
            "23456789012": ("Кофе шоп", "4098765432", "Голомт банк", "Кофе шоп ХХК"),
        }
        for tin, texts in expected.items():
            section = f'#merchants-list section[data-tin="{tin}"]'
            self.wait(f"the bank accounts of {tin}", lambda: texts[-1] in self.text(section))
            for text in texts:
                assert text in self.text(section), f"{text!r} not under merchant {tin}:\n{self.text(section)}"
        assert "5012345678" not in self.text('#merchants-list section[data-tin="23456789012"]')
        assert self.text("#merchants-status") == ""
        self.shot("merchants")
        self.no_console_faults()

    def step_every_panel_readable(self):
        """Each panel at the till's size and on a phone: nothing wider than the screen, every
        control named, readable contrast; screenshots in both languages."""
        problems = page_checks.missing_labels(self.build / "static")
        for language in ("mn", "en"):
            self.find(f"#lang-{language}").click()
            self.wait("the language", lambda: self.driver.execute_script("return document.documentElement.lang") == language)
            for size in (TILL, PHONE):
                self.viewport(*size)
                for panel in PANELS:
                    self.open_panel(panel)
                    time.sleep(0.3)  # the panel's own request
                    where = f"{panel} at {size[0]}x{size[1]} ({language})"
                    wider = self.driver.execute_script(page_checks.OVERFLOW_JS)
                    if wider > 0:
                        problems.append(f"{where}: {wider} px wider than the screen")
                    problems += [f"{where}: unnamed {c}" for c in self.driver.execute_script(page_checks.UNNAMED_CONTROLS_JS)]
                    problems += [f"{where}: contrast {c}" for c in self.driver.execute_script(page_checks.LOW_CONTRAST_JS)]
                    if language == "en" or size == PHONE:
                        self.shot(f"{panel}-{'phone' if size == PHONE else 'till'}-{language}")
        self.viewport(*TILL)
        self.find("#lang-mn").click()
        assert not problems, "\n".join(problems)
        self.no_console_faults()

    def step_keyboard(self):
        self.driver.get(self.shop.service_url + "/web/")
        self.wait("the page", lambda: self.find("#state-summary").text != "")
        reached = []
        for _ in range(12):
            self.driver.switch_to.active_element.send_keys(Keys.TAB)
            active = self.driver.switch_to.active_element
            reached.append(active.get_attribute("data-panel") or active.get_attribute("id") or active.tag_name)
            if active.get_attribute("data-panel") == "receipts":
                break
        assert reached[-1] == "receipts", f"Tab went through {reached}"
        self.driver.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait("the receipts panel", lambda: self.find("#panel-receipts").is_displayed())
        assert self.driver.execute_script("return document.activeElement.id") == "receipts-heading"
        self.driver.switch_to.active_element.send_keys(Keys.TAB)
        assert self.driver.execute_script("return document.activeElement.id") == "lookup-id"
        self.no_console_faults()

    def step_service_unreachable(self):
        self.open_panel("state")
        self.shop.service.stop()
        self.wait("the unreachable banner", lambda: self.find("#connection-banner").is_displayed(), seconds=15)
        assert self.shop.service_url in self.text("#connection-banner")
        assert self.text("#health-badge") == "Хариу алга"
        self.shot("state-service-unreachable")
        self.no_console_faults(service_down=True)

    STEPS = [
        step_unregistered_terminal,
        step_registration,
        step_counts_follow_sales,
        step_lottery_countdown,
        step_rejected_sale_resent,
        step_exchange_service,
        step_receipt_lookup_and_qr,
        step_return,
        step_merchants,
        step_every_panel_readable,
        step_keyboard,
        step_service_unreachable,
    ]

    def run(self):
        passed = failed = 0
        started = time.monotonic()
        try:
            self.shop.start_sandbox()
            self.shop.start_service()
            self.start_browser()
            for step in self.STEPS:
                name = step.__name__.removeprefix("step_")
                step_started = time.monotonic()
                try:
                    step(self)
                except Exception:
                    failed += 1
                    print(f"FAILED {name}\n{traceback.format_exc()}", flush=True)
                    self.shot(f"failed-{name}")
                    break
                passed += 1
                print(f"ok {name} ({time.monotonic() - step_started:.1f} s)", flush=True)
        except Exception:
            failed += 1
            print(f"FAILED setting up\n{traceback.format_exc()}", flush=True)
        finally:
            if self.driver:
                self.driver.quit()
            self.shop.stop()
        if failed:
            for program in (self.shop.service, self.shop.sandbox):
                if program:
                    print(f"--- {program.name} output (last lines)\n{program.output()[-4000:]}")
        print(f"screenshots: {self.shots}")
        print(f"console in a browser: {time.monotonic() - started:.0f} s")
        print(f"{passed} passed, {failed} failed")
        return failed == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(SOURCE / "build"), help="the build folder (default: build/)")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder (logs, databases)")
    args = parser.parse_args()
    missing = environment_ready()
    if missing:
        print(f"missing: {missing} (scripts/install-deps.sh installs them)")
        return 1
    folder = tempfile.mkdtemp(prefix="kvitra-console-")
    try:
        ok = ConsoleTest(args.build, folder).run()
    finally:
        if args.keep:
            print(f"kept: {folder}")
        else:
            shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

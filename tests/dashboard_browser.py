"""Headless Chromium under selenium for the dashboard's tests and for
`make screenshots`: Debian's chromium and chromium-driver, driven from
their fixed paths (selenium never looks for or downloads a driver)."""

import os
import shutil
import tempfile
import time

import pytest

CHROMIUM = os.environ.get("QUOR_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("QUOR_CHROMEDRIVER", "/usr/bin/chromedriver")
DEADLINE = 30.0


def missing():
    """Why no browser can be started here, or None."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "selenium is not installed (make test installs it)"
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            return f"{path} is missing (Debian packages chromium and chromium-driver)"
    return None


class Browser:
    """One headless Chromium with its own profile directory."""

    def __init__(self, width=1400, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="quor-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu",
                    "--disable-dev-shm-usage", "--hide-scrollbars", "--no-first-run",
                    f"--window-size={width},{height}", f"--user-data-dir={self.profile}"):
            options.add_argument(arg)
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def css(self, selector):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, selector)

    def wait(self, predicate, timeout=DEADLINE, what="condition"):
        """Polls predicate() until it gives a true value, which it returns.
        Elements replaced by a refresh between a find and a read count as
        not yet."""
        from selenium.common.exceptions import StaleElementReferenceException
        end = time.monotonic() + timeout
        last = None
        while True:
            try:
                value = predicate()
                if value:
                    return value
                last = value
            except StaleElementReferenceException as e:
                last = e
            if time.monotonic() > end:
                raise AssertionError(f"{what} not met within {timeout} s (last: {last!r})")
            time.sleep(0.1)

    def screenshot(self, path):
        """A PNG of the whole page: the window grows to the page's height."""
        d = self.driver
        width = d.get_window_size()["width"]
        d.set_window_size(width, 300)  # so that a short page makes a short picture
        chrome = d.execute_script("return window.outerHeight - window.innerHeight")
        height = d.execute_script("return document.documentElement.scrollHeight")
        d.set_window_size(width, height + chrome)
        d.save_screenshot(str(path))

    def texts(self, selector):
        return [e.text for e in self.css(selector)]

    def row_names(self):
        return [r.get_attribute("data-name") for r in self.css("#timers tbody tr")]


@pytest.fixture(scope="module")
def browser():
    """One browser for a test module; the tests are skipped where none can
    start, except in CI, where that is a failure."""
    why = missing()
    if why:
        if os.environ.get("CI"):
            pytest.fail(f"the dashboard's browser tests cannot run: {why}")
        pytest.skip(why)
    b = Browser()
    yield b
    b.close()

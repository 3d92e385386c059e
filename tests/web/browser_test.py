#!/usr/bin/env python3
"""The browser port through a real browser: Debian's chromium, headless,
driven by selenium through Debian's chromedriver (given by its path, so that
nothing is downloaded), reaching nothing but our server on 127.0.0.1. The
page lists the shared files; a file and a folder's ZIP are downloaded and
compared; the filter hides what does not match.

    browser_test.py --qbxshare PATH --work DIR [--screenshot FILE]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from webserve import Failed, WebServer  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT_S = 60


def check(ok, text):
    if not ok:
        raise Failed(text)


def browser(downloads, profile, width=1000, height=900):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless", "--disable-background-networking", "--disable-component-update",
                "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                "--disable-sync", "--disable-default-apps", "--metrics-recording-only",
                f"--user-data-dir={profile}", f"--window-size={width},{height}",
                # No name resolves: nothing but 127.0.0.1 can be reached.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        options.add_argument(arg)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads),
        "download.prompt_for_download": False,
        "download.directory_upgrade": True,
        "safebrowsing.enabled": False,
    })
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def wait_for_download(downloads, name):
    """The downloaded file, once the browser has finished writing it."""
    path = downloads / name
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if path.exists() and not any(p.suffix == ".crdownload" for p in downloads.iterdir()):
            return path
        time.sleep(0.05)
    raise Failed(f"{name} was not downloaded: {sorted(p.name for p in downloads.iterdir())}")


def wait_until(condition, what):
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise Failed(what)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--qbxshare", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()
    for needed in (CHROMIUM, CHROMEDRIVER):
        check(os.access(needed, os.X_OK), f"{needed} is missing (scripts/install-deps.sh)")
    work = Path(args.work)
    shutil.rmtree(work, ignore_errors=True)
    shared = work / "photos"
    (shared / "2024").mkdir(parents=True)
    (shared / "2025").mkdir()
    files = {
        "2024/a.jpg": os.urandom(5 << 20),
        "2024/b ü.txt": "naïve café\n".encode(),
        "2025/c.bin": os.urandom(123457),
        "notes.txt": b"notes\n",
    }
    for name, data in files.items():
        (shared / name).write_bytes(data)
    downloads = work / "downloads"
    downloads.mkdir()

    server = WebServer(args.qbxshare, [str(shared)])
    profile = tempfile.mkdtemp(prefix="qbx-chromium-")
    driver = None
    try:
        driver = browser(downloads, profile)
        run(driver, server, shared, files, downloads, work)
        if args.screenshot:
            driver.set_window_size(412, 900)
            driver.get(server.base())
            driver.save_screenshot(args.screenshot)
    finally:
        if driver:
            driver.quit()
        server.stop()
        shutil.rmtree(profile, ignore_errors=True)
    print("web_browser: passed")


def run(driver, server, shared, files, downloads, work):
    from selenium.webdriver.common.by import By

    base = server.base()
    driver.get(base)
    check(driver.title.startswith("QBX Share on "), f"title {driver.title!r}")
    links = {a.text: a for a in driver.find_elements(By.CSS_SELECTOR, "li.file a")}
    check(sorted(links) == sorted(Path(n).name for n in files), f"files listed: {sorted(links)}")
    sizes = [s.text for s in driver.find_elements(By.CSS_SELECTOR, "li.file .size")]
    check("5.0 MiB" in sizes, f"sizes {sizes}")

    # A file: the link downloads it, whole.
    links["a.jpg"].click()
    got = wait_for_download(downloads, "a.jpg")
    check(got.read_bytes() == files["2024/a.jpg"], "a.jpg differs")
    links["b ü.txt"].click()
    got = wait_for_download(downloads, "b ü.txt")
    check(got.read_bytes() == files["2024/b ü.txt"], "b ü.txt differs")

    # A folder: one ZIP.
    zips = {z.get_attribute("href").split("/z/")[1]: z
            for z in driver.find_elements(By.CSS_SELECTOR, "li.dir a.zip")}
    check(sorted(zips) == ["photos", "photos/2024", "photos/2025"], f"folder links {sorted(zips)}")
    zips["photos/2024"].click()
    archive = wait_for_download(downloads, "2024.zip")
    tested = subprocess.run(["unzip", "-t", str(archive)], capture_output=True, text=True)
    check(tested.returncode == 0, tested.stdout + tested.stderr)
    with zipfile.ZipFile(archive) as z:
        check(sorted(z.namelist()) == ["2024/a.jpg", "2024/b ü.txt"], f"in the ZIP {z.namelist()}")
        for name in z.namelist():
            check(z.read(name) == files[name], f"{name} in the ZIP differs")
    server.wait_for(r"A browser at 127\.0\.0\.1 downloads photos/2024 as a zip\.")

    # The filter: what does not match is hidden, and the sum of what is shown told.
    box = driver.find_element(By.ID, "filter")
    check(box.is_displayed(), "no filter box")
    box.send_keys("café")
    visible = lambda: [a.text for a in driver.find_elements(By.CSS_SELECTOR, "li.file a")
                       if a.is_displayed()]
    wait_until(lambda: visible() == [], "the filter hid nothing")
    box.clear()
    box.send_keys("2025")
    wait_until(lambda: visible() == ["c.bin"], f"filtered: {visible()}")
    shown = driver.find_element(By.ID, "shown").text
    check(shown == "1 of 4 files shown, 121 KiB", f"the sum shown: {shown!r}")


if __name__ == "__main__":
    try:
        main()
    except Failed as e:
        print(f"web_browser: FAILED: {e}", file=sys.stderr)
        sys.exit(1)

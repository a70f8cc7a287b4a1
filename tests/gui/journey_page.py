"""What a user does in the driven page: find, type, click (through WebDriver's
element commands, which deliver real input events), and read what shows."""

import time

from korvantis_driver import WebDriverError

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the W3C key of an element reference


def find(app, css, timeout=30):
    """The first element matching `css`, once there is one."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            found = app._session("POST", "/elements", {"using": "css selector", "value": css})
        except WebDriverError:
            found = []
        if found:
            return found[0][ELEMENT]
        if time.monotonic() > deadline:
            raise WebDriverError("no element matches " + css)
        time.sleep(0.1)


# Notes whether the next click in the page reaches the element.
WATCH_CLICK = """
const element = arguments[0];
window.__korvantisClickReached = false;
document.addEventListener('click', (e) => { window.__korvantisClickReached = element.contains(e.target); },
                          {capture: true, once: true});
"""


def click(app, css, timeout=30):
    element = find(app, css, timeout)
    app.execute(WATCH_CLICK, {ELEMENT: element})
    try:
        app._session("POST", "/element/%s/click" % element, {})
    except WebDriverError as error:
        # The driver answers a bare "unknown error" when it gave up on the
        # click on a busy machine (the page was re-laying the element out).
        # Sometimes the click went through all the same: a second one would
        # then land on whatever it opened (the backdrop of a dialog, which
        # closes it). So the element is clicked once more only when the page
        # saw no click reach it in a while.
        if not str(error).rstrip().endswith("unknown error:"):
            raise
        if reached_within(app, 10):
            return
        app._session("POST", "/element/%s/click" % find(app, css, timeout), {})


def reached_within(app, seconds):
    """Whether the click that WATCH_CLICK watches reaches its element within `seconds`."""
    deadline = time.monotonic() + seconds
    while not app.execute("return window.__korvantisClickReached === true;"):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def click_with_control(app, css, timeout=30):
    """A click with the Control key held, as one sequence of WebDriver's
    input actions (the key is let go only after the button)."""
    element = find(app, css, timeout)
    control = "\ue009"
    app._session("POST", "/actions", {"actions": [
        {"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": control}, {"type": "pause"}, {"type": "pause"}, {"type": "pause"},
            {"type": "keyUp", "value": control}]},
        {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": [
            {"type": "pause"}, {"type": "pointerMove", "origin": {ELEMENT: element}, "x": 0, "y": 0},
            {"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}, {"type": "pause"}]}]})
    app._session("DELETE", "/actions")


def type_into(app, css, text, timeout=30):
    element = find(app, css, timeout)
    app._session("POST", "/element/%s/clear" % element, {})
    app._session("POST", "/element/%s/value" % element, {"text": text})


def view(app):
    """Which view the main window's root shows ("login", "drive-manager", ...)."""
    return app.execute("const r = document.querySelector('[data-view]'); return r ? r.dataset.view : null;")


def text_of(app, css):
    return app.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)


def record_event(app, event):
    """Starts keeping every payload of a core event that reaches the page."""
    app.execute(
        "window.__journey = window.__journey || {};"
        "const seen = window.__journey[arguments[0]] = [];"
        "window.__KORVANTIS_EVENTS__.listen(arguments[0], e => seen.push(e.payload));", event)


def recorded(app, event):
    return app.execute("return (window.__journey || {})[arguments[0]] || [];", event)


def land_in_drive_manager(app, timeout=60):
    """After a sign-in: passes the first-run set-up as a user would, and waits
    for the drive manager."""
    app.wait_for("['setup-required', 'drive-manager'].includes(document.querySelector('[data-view]')?.dataset.view)",
                 timeout)
    if view(app) == "setup-required":
        pass_first_run_setup(app)
    app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'drive-manager'"
                 " && !!document.querySelector('[data-testid=drive-area]')", timeout)
    # The tour comes until the signed-in account has completed it, not at
    # every sign-in.
    if not tour_completed(app):
        leave_first_run_tour(app)


def tour_completed(app):
    """Whether the signed-in account's settings say it has seen the first-run tour."""
    return app.execute(
        "try { const user = JSON.parse(localStorage.getItem('korvantis_cached_user') || '{}');"
        " const settings = JSON.parse(localStorage.getItem('korvantis_app_settings') || '{}');"
        " return !!(settings.accounts || {})[String(user.id)]?.hasCompletedDesktopTour; } catch { return false; }")



def sign_in_with_password(app, email, password):
    """Signs in through the sign-in view with an e-mail address and a password."""
    app.wait_for("document.querySelector('[data-view]')?.dataset.view === 'login'")
    type_into(app, "[data-testid=auth-form] input[name=email]", email)
    type_into(app, "[data-testid=auth-form] input[name=password]", password)
    click(app, "[data-testid=auth-submit]")


def sign_in_to_drive(app, email, password):
    """Signs in with a password and lands in the drive manager."""
    sign_in_with_password(app, email, password)
    land_in_drive_manager(app)

def pass_first_run_setup(app, sync_root=None, complete=True):
    """Walks the set-up wizard as a user would: keeps the download folder,
    declines sync (or enables it with `sync_root`), skips the vault, and
    (unless `complete` is false) completes the set-up."""
    # The wizard is a script of its own; on a busy machine it comes a little later.
    app.wait_for("!!document.querySelector('[data-testid=wizard-continue]')", 90)
    click(app, "[data-testid=wizard-continue]")
    click(app, "[data-decision=%s]" % ("enable" if sync_root else "decline"))
    click(app, "[data-testid=wizard-continue]")
    if sync_root:
        type_into(app, "[data-testid=wizard-sync-root]", sync_root)
        click(app, "[data-testid=wizard-continue]")
    click(app, "[data-vault=skip]")
    click(app, "[data-testid=wizard-continue]")
    if complete:
        click(app, "[data-testid=complete-setup]")


def leave_first_run_tour(app, timeout=30):
    """A new user gets the first-run tour over the drive manager; leave it with
    Escape, as a user would, before using the window."""
    app.wait_for("!!document.querySelector('[data-tour-overlay]')", timeout)
    app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
    app.wait_for("!document.querySelector('[data-tour-overlay]')", timeout)

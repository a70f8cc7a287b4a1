"""A walk through every view and dialog of the real program for the looks
suite, as a user gets there (the sidebar, the header, the menus), checking
each screen as it shows (looks.py). A state that takes an upload to come
about (a name clash) is put into the window's store directly: what is
checked is how it looks."""

import base64
import json
import os
import time

import looks
from journey_page import click, find, type_into, ELEMENT
from korvantis_driver import WebDriverError
from shell_helpers import artefact_dir

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# A store of the window, by its id, for staging a state.
STORE = "return document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get(arguments[0])"

# The files of the folder whose pictures are looked at: the kinds whose
# picture is drawn by the program itself, and a name too long for its card.
LOOKS_FOLDER = "Looks"
# A folder of as many files as the safety brake lets go at once.
BATCH_FOLDER = "Batch"
BATCH = ["Page %02d.txt" % i for i in range(10)]
# Names on both sides with other contents: sync's conflicts.
CONFLICTED = ("Plan A.txt", "Plan B.txt")
NOTES = ("# Release notes\n\n- Faster sync of large folders\n- A calmer light theme\n- Thumbnails for text\n\n"
         "## Next\n\nShare links that expire.\n")
TABLE = "city,country,people\nBerlin,Germany,3.7M\nLisbon,Portugal,0.5M\nOsaka,Japan,2.7M\nLima,Peru,9.7M\n"


def looks_entries(repo):
    with open(os.path.join(repo, "testdata", "picture.heic"), "rb") as f:
        heic = base64.b64encode(f.read()).decode()
    return [{"name": LOOKS_FOLDER, "children": [
        {"name": "Release notes.md", "content": NOTES},
        {"name": "Cities.csv", "content": TABLE},
        {"name": "Harbour.heic", "base64": heic},
        {"name": "Clip.mp4", "size": 2048},
        {"name": "A report with a name far too long to fit on one card of the grid.pdf", "content": "%PDF-1.4\n"},
    ]}, {"name": BATCH_FOLDER, "children": [{"name": name, "content": name} for name in BATCH]}]


class Pass:
    """One look at every screen, in one language, theme and window size."""

    def __init__(self, app, lang, theme, size, failures, tables=None):
        self.app = app
        self.lang = lang
        self.theme = theme
        self.size = size
        self.failures = failures
        self.tables = tables or {}
        self.substituted = {}
        self.window = looks.driven_window(app)

    def fail(self, screen, kind, detail):
        self.failures.append("%s/%s %dx%d %s: %s: %s" % (self.lang, self.theme, self.size[0], self.size[1], screen,
                                                          kind, detail))

    def shot_name(self, screen):
        return "looks-%s-%s-%s.png" % (self.lang, self.theme, screen)

    def screen(self, name, dialog=None):
        """Checks the screen as it shows now; `dialog`, when given, is the
        selector of the dialog that must be on top."""
        app = self.app
        if dialog:
            app.wait_for("!!document.querySelector(%s)" % json.dumps(dialog), 30)
        app.wait_painted()
        seen = looks.audit(app)
        png = looks.settled_grab(self.window, seen["panel"] if seen["panel"] and seen["panel"]["colour"][3] > 0.9 else None)
        with open(os.path.join(artefact_dir(), self.shot_name(name)), "wb") as f:
            f.write(png)
        for kind in ("cut", "wrapped", "outside", "native"):
            for detail in seen[kind]:
                self.fail(name, kind, detail)
        for detail in looks.low_contrast(looks.Picture(png), seen["texts"]):
            self.fail(name, "contrast", detail)
        if seen["framed"]:
            stray = looks.painted_over_backdrop(app, self.window, seen["panel"])
            if stray:
                self.fail(name, "above the backdrop", "painted at %d,%d to %d,%d" % stray)
        for code, table in self.tables.items():
            changed = app.execute(looks.SUBSTITUTE, table)
            try:
                other = looks.audit(app)
            finally:
                app.execute(looks.SUBSTITUTE, None)
            self.substituted[code] = self.substituted.get(code, 0) + changed
            if changed:
                for kind in ("cut", "wrapped", "outside"):
                    for detail in other[kind]:
                        self.fail(name, "%s in %s" % (kind, code), detail)
        return seen

    def top_stays(self, name, change, dialog="[data-dialog-frame] [role=dialog], [data-modal-frame] [role=dialog]"):
        """The dialog's top edge before and after `change` (tabs, steps, a
        switch): it must stay where it is."""
        top = lambda: self.app.execute(  # noqa: E731
            "const p = [...document.querySelectorAll(arguments[0])].pop(); return p ? p.getBoundingClientRect().top : null;",
            dialog)
        before = top()
        change()
        self.app.wait_painted()
        after = top()
        if before is None or after is None or abs(after - before) > 1:
            self.fail(name, "dialog moved", "its top edge went from %s to %s" % (before, after))


# -- moving about -----------------------------------------------------------
def wait(app, condition, timeout=30):
    app.wait_for(condition, timeout)


def press_escape(app):
    app.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")


def close_dialogs(app, timeout=15):
    """Closes the open dialogs: Escape, else the close button of the one on
    top (what the keys do is another suite's concern)."""
    count = "return document.querySelectorAll('[data-dialog-frame], [data-modal-frame]').length"
    deadline = time.monotonic() + timeout
    while app.execute(count):
        if time.monotonic() > deadline:
            raise AssertionError("a dialog would not close")
        before = app.execute(count)
        press_escape(app)
        try:
            app.wait_for("document.querySelectorAll('[data-dialog-frame], [data-modal-frame]').length < %d" % before, 2)
        except WebDriverError:
            app.execute("const b = [...document.querySelectorAll('[data-dialog-close]')].pop(); if (b) b.click();")


def store(app, name, **values):
    """Puts values into a store of the window."""
    app.execute(STORE.replace("return ", "Object.assign(", 1) + ", arguments[1])", name, values)


def section(app, name):
    css = "[data-testid=drive-sidebar] [data-section=%s]" % name
    # Longer labels push the lower items below the sidebar's fold.
    app.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", css)
    click(app, css)
    wait(app, "!!document.querySelector('[data-testid=drive-area], [data-testid=file-requests-view]')"
              " && !document.querySelector('[data-testid=drive-area] .animate-pulse')")


def open_folder(app, name):
    """Opens the folder of that name from its card (as a double click does)."""
    wait(app, "[...document.querySelectorAll('[data-drive-item=folder] [data-drive-name]')].some(e => e.textContent === %s)" % json.dumps(name))
    app.execute("[...document.querySelectorAll('[data-drive-item=folder]')].find(e => e.querySelector('[data-drive-name]')?.textContent === arguments[0])"
                ".dispatchEvent(new MouseEvent('dblclick', {bubbles: true}))", name)
    wait(app, "[...document.querySelectorAll('[data-testid=drive-breadcrumbs] [data-drive-crumb-idx]')].pop()?.title === %s" % json.dumps(name))


def hover(app, css):
    element = find(app, css)
    app._session("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                    "actions": [{"type": "pointerMove", "origin": {ELEMENT: element}, "x": 0, "y": 0}]}]})


def sidebar_views(p):
    """The drive's own views from the sidebar."""
    app = p.app
    click(app, "[data-tree-node][data-section=drive]")
    wait(app, "[...document.querySelectorAll('[data-testid=drive-breadcrumbs] [data-drive-crumb-idx]')].length === 1")
    p.screen("my-drive")
    # The sync panel's two buttons side by side, as the layout sets them.
    rows = app.execute("return [...document.querySelectorAll('[data-testid=sync-pill-pause], [data-testid=sync-pill-sync-now]')]"
                       ".map(b => Math.round(b.getBoundingClientRect().top))")
    if len(rows) != 2:
        p.fail("my-drive", "sync panel", "the sidebar has no sync panel")
    elif rows[0] != rows[1]:
        p.fail("my-drive", "sync panel", "its two buttons are stacked")
    click(app, "[data-testid=sort-by]")
    wait(app, "!!document.querySelector('[data-testid=sort-menu]')")
    p.screen("sort-menu")
    click(app, "[data-testid=sort-by]")
    click(app, "[data-testid=view-list]")
    wait(app, "!!document.querySelector('input.drive-check')")
    ticks = "[...document.querySelectorAll('[data-drive-item] input.drive-check')].slice(0, 2).forEach(c => c.click())"
    app.execute(ticks)
    wait(app, "!!document.querySelector('[data-testid=selection-bar]')")
    p.screen("list-selected")
    app.execute(ticks)
    click(app, "[data-testid=view-grid]")
    open_folder(app, LOOKS_FOLDER)
    # The pictures the program draws itself are in before the screen is judged.
    wait(app, "document.querySelectorAll('[data-drive-item=file]').length >= %d"
              " && [...document.querySelectorAll('[data-drive-thumbnail]')].every(t => t.dataset.state !== 'loading')"
              % len(looks_entries(REPO)[0]["children"]), 60)
    try:
        wait(app, "!!document.querySelector('[data-kind-picture=page]') && !!document.querySelector('[data-kind-picture=table]')"
                  " && [...document.querySelectorAll('[data-drive-thumbnail]')].every(t => t.dataset.state !== 'loading')", 30)
    except WebDriverError:
        pass  # told below, with what each card shows
    p.screen("pictures")
    # The pictures the program draws for the kinds the web view cannot: a
    # HEIC photo decoded, a Markdown file as a page, a CSV file as a table.
    drawn = app.execute("const out = {}; for (const card of document.querySelectorAll('[data-drive-item=file]')) {"
                        " const t = card.querySelector('[data-drive-thumbnail]');"
                        " out[card.querySelector('[data-drive-name]').textContent] = t.querySelector('[data-kind-picture]')?.dataset.kindPicture || t.dataset.state; }"
                        " return out;")
    for name, want in (("Harbour.heic", "picture"), ("Release notes.md", "page"), ("Cities.csv", "table")):
        if drawn.get(name) != want:
            p.fail("pictures", "picture", "%s shows %s, not a %s" % (name, drawn.get(name), want))
    for name in ("shared", "requests", "favorites", "recent", "camera-uploads", "web-imports", "trash"):
        section(app, name)
        p.screen(name)
    click(app, "[data-testid=sidebar-transfers]")
    wait(app, "!!document.querySelector('[data-testid=transfers-area]')")
    p.screen("transfers")
    click(app, "[data-testid=sidebar-transfers]")


def emit(app, event, payload=None):
    """A menu event of the core, as the application menu and the tray send it."""
    app.execute("window.__KORVANTIS_EVENTS__.emit(arguments[0], arguments[1])", event, payload)


FRAME = "[data-dialog-frame], [data-modal-frame]"


def dialog(p, name, open_it, shown, after=None):
    """Opens a dialog, checks it, runs `after` on it, closes it."""
    app = p.app
    open_it()
    wait(app, "!!document.querySelector(%s)" % json.dumps(shown))
    p.screen(name, dialog=FRAME)
    if after:
        after()
    close_dialogs(app)


def settings_tabs(p):
    app = p.app
    tabs = app.execute("return [...document.querySelectorAll('[data-testid=settings-modal] [role=tab]')].map(t => t.dataset.tab)")
    for tab in tabs[1:]:
        css = "[data-testid=settings-modal] [role=tab][data-tab=%s]" % tab
        p.top_stays("settings-" + tab, lambda: (click(app, css), wait(app, "document.querySelector('[data-testid=settings-modal]').dataset.tab === %s" % json.dumps(tab))))
        p.screen("settings-" + tab, dialog=FRAME)
        if tab == "sync":
            sync_subtabs(p)


def sync_subtabs(p):
    """The Sync tab's own tabs (sync is on: the set-up turned it on)."""
    app = p.app
    subtabs = app.execute("return [...document.querySelectorAll('[data-subtab]')].map(t => t.dataset.subtab)")
    if not subtabs:
        p.fail("settings-sync", "missing", "the Sync tab shows no tabs of its own (is sync off?)")
    for sub in subtabs[1:]:
        css = "[data-subtab=%s]" % sub
        p.top_stays("settings-sync-" + sub, lambda: (click(app, css), wait(app, "document.querySelector(%s)?.getAttribute('aria-selected') === 'true'" % json.dumps(css))))
        p.screen("settings-sync-" + sub, dialog=FRAME)


def share_password(p):
    app = p.app
    p.top_stays("share-password", lambda: click(app, "[data-testid=share-password-switch]"))
    p.screen("share-password", dialog=FRAME)


def context_menu_on(app, name):
    app.execute("const card = [...document.querySelectorAll('[data-drive-item=file]')].find(e => e.querySelector('[data-drive-name]')?.textContent === arguments[0]);"
                "const r = card.getBoundingClientRect();"
                "card.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, clientX: r.left + 20, clientY: r.top + 20}))", name)
    wait(app, "!!document.querySelector('[data-testid=context-menu]')")


def web_links(p):
    """The import dialog with links in it: one that is not a link, and one checked."""
    app = p.app
    with LinkSite() as site:
        type_into(app, "[data-testid=web-import-input]", "not a link https://media.test/clip.mp4 %s " % site.url("/Harbour tour.mp4"))
        # The service has inspected the link to the site: its chip is checked.
        wait(app, "[...document.querySelectorAll('[data-testid=link-chip]')].some(c => c.dataset.linkStatus === 'verified')"
                  " && [...document.querySelectorAll('[data-testid=link-chip]')].every(c => c.dataset.linkStatus !== 'inspecting')", 60)
        p.screen("web-import-links", dialog=FRAME)


class LinkSite:
    """A web server on loopback that answers every path with a small video
    file, so that the service finds a link to it sound."""

    def __enter__(self):
        import http.server
        import threading

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_HEAD(self):
                self.do_GET(head=True)

            def do_GET(self, head=False):
                body = b"\0" * 4096
                self.send_response(200)
                self.send_header("Content-Type", "video/mp4")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if not head:
                    try:
                        self.wfile.write(body)
                    except (BrokenPipeError, ConnectionResetError):
                        pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda *args: None
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        return self

    def url(self, path):
        from urllib.parse import quote
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], quote(path))

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


def dialogs(p):
    """The drive manager's dialogs, opened as a user opens them."""
    app = p.app
    click(app, "[data-tree-node][data-section=drive]")
    open_folder(app, LOOKS_FOLDER)
    dialog(p, "settings-downloads", lambda: emit(app, "menu-open-settings"), "[data-testid=settings-modal]", lambda: settings_tabs(p))
    dialog(p, "sync-activity", lambda: click(app, "[data-testid=sync-pill-open]"), "[data-testid=sync-activity]")
    dialog(p, "new-folder", lambda: emit(app, "menu-new-folder"), "[data-testid=new-folder-modal]")
    dialog(p, "storage-analyzer", lambda: emit(app, "menu-open-storage-analyzer"), "[data-testid=storage-analyzer]")
    dialog(p, "duplicates", lambda: click(app, "[data-tool=duplicates]"), "[data-testid=duplicates-modal]")
    dialog(p, "web-import", lambda: emit(app, "menu-open-grabber"), "[data-testid=web-import-modal]", lambda: web_links(p))
    dialog(p, "upload-collision", lambda: store(app, "uploader", collisionConflicts=["Cities.csv", "Release notes.md"], collisionModalOpen=True),
           "[data-testid=upload-collision-modal]",
           # It waits for a choice, which would go to an upload that is not there.
           lambda: store(app, "uploader", collisionModalOpen=False))
    context_menu_on(app, "Cities.csv")
    p.screen("context-menu")
    dialog(p, "share", lambda: click(app, "[data-testid=context-menu] [data-menu-item=share]"), "[data-testid=share-modal] [data-testid=share-password-switch]",
           lambda: share_password(p))
    section(app, "requests")
    dialog(p, "file-request", lambda: click(app, "[data-testid=requests-new]"), "[data-testid=file-request-modal]")
    # The locked vault asks for its PIN as its section opens.
    dialog(p, "vault-keypad", lambda: click(app, "[data-testid=drive-sidebar] [data-section=vault]"), "[data-testid=vault-lock-modal]")


def rail(p):
    """The sidebar folded to its rail."""
    app = p.app
    click(app, "[data-testid=toggle-sidebar]")
    wait(app, "document.querySelector('[data-testid=drive-sidebar]').getBoundingClientRect().width < 120")
    p.screen("rail")
    # The label of the rail's last item, beside it and inside the window.
    hover(app, "[data-testid=drive-sidebar] [data-section=trash]")
    wait(app, "!!document.querySelector('[data-testid=rail-tooltip]')")
    p.screen("rail-tooltip")
    hover(app, "[data-testid=drive-header]")
    click(app, "[data-testid=toggle-sidebar]")
    wait(app, "document.querySelector('[data-testid=drive-sidebar]').getBoundingClientRect().width > 160")


def walk(p):
    sidebar_views(p)
    rail(p)
    dialogs(p)


def wizard(p):
    """The first-run set-up, step by step as pass_first_run_setup walks it
    with a sync folder: each step checked, and the dialog's top edge where it
    was as the steps change."""
    app = p.app
    wait(app, "['setup-required', 'drive-manager'].includes(document.querySelector('[data-view]')?.dataset.view)", 60)
    if app.execute("return document.querySelector('[data-view]').dataset.view") != "setup-required":
        p.fail("wizard", "missing", "a new home signed in without the first-run set-up")
        return
    wait(app, "!!document.querySelector('[data-testid=wizard-continue]')", 90)
    p.screen("wizard-download", dialog=FRAME)
    p.top_stays("wizard-sync", lambda: (click(app, "[data-testid=wizard-continue]"), wait(app, "!!document.querySelector('[data-decision=decline]')")))
    click(app, "[data-decision=enable]")
    p.screen("wizard-sync", dialog=FRAME)
    # Sync on, into a folder of the program's home: the sidebar then has its sync panel.
    p.top_stays("wizard-folder", lambda: (click(app, "[data-testid=wizard-continue]"), wait(app, "!!document.querySelector('[data-testid=wizard-sync-root]')")))
    type_into(app, "[data-testid=wizard-sync-root]", os.path.join(app.home, "Korvantis Sync"))
    p.screen("wizard-folder", dialog=FRAME)
    p.top_stays("wizard-vault", lambda: (click(app, "[data-testid=wizard-continue]"), wait(app, "!!document.querySelector('[data-vault=skip]')")))
    p.screen("wizard-vault", dialog=FRAME)
    click(app, "[data-vault=skip]")
    p.top_stays("wizard-summary", lambda: (click(app, "[data-testid=wizard-continue]"), wait(app, "!!document.querySelector('[data-testid=complete-setup]')")))
    p.screen("wizard-summary", dialog=FRAME)
    click(app, "[data-testid=complete-setup]")
    wait(app, "document.querySelector('[data-view]')?.dataset.view === 'drive-manager'", 60)


# -- states that take sync or the service to come about ----------------------
def set_theme(app, theme):
    app.execute(STORE + ".setTheme(arguments[1])", "settings", theme)
    wait(app, "document.documentElement.classList.contains(%s)" % json.dumps(theme), 15)


def in_both_themes(app, lang, failures, name, dialog=FRAME):
    for theme in ("dark", "light"):
        set_theme(app, theme)
        Pass(app, lang, theme, (1080, 720), failures).screen(name, dialog=dialog)


def sync_now(app):
    wait(app, "!!document.querySelector('[data-testid=sync-pill-sync-now]') && !document.querySelector('[data-testid=sync-pill-sync-now]').disabled", 60)
    click(app, "[data-testid=sync-pill-sync-now]")


# The window's sync store, in a condition.
STORE_SYNC = "document.getElementById('app').__vue_app__.config.globalProperties.$pinia._s.get('sync')"


# No pass runs, and one has gone through the whole drive.
SYNC_IDLE = "(!%s.isSyncing && !!%s.engine.getManifestManager().getManifest().lastFullSyncAt)" % (STORE_SYNC, STORE_SYNC)


def service_dialog(app, form):
    """The maintenance dialog in that form: sync's own requests may bring it
    up first; else the sidebar's refresh button asks the service."""
    shown = "document.querySelector('[data-testid=maintenance-modal]')?.dataset.form === %s" % json.dumps(form)
    if not app.execute("return " + shown):
        css = "[data-testid=sidebar-refresh]"
        app.execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})", css)  # the sidebar scrolls
        try:
            click(app, css)
        except WebDriverError:
            pass  # the dialog came up over the button meanwhile
    wait(app, shown)


def states(app, lang, failures, service, email):
    """Sync paused, its conflicts and its safety pause, made as a user makes
    them (the pause button; the same names changed on both sides; the synced
    files of a folder deleted here), and the maintenance and unreachable
    dialogs, made by the service; each seen in both themes. Sync was turned on
    by the first-run set-up."""
    from shell_helpers import wait_until
    root = os.path.join(app.home, "Korvantis Sync")
    batch = [os.path.join(root, BATCH_FOLDER, n) for n in BATCH]
    close_dialogs(app)
    wait(app, SYNC_IDLE, 120)
    if not wait_until(lambda: all(os.path.isfile(f) for f in batch), timeout=60):
        raise AssertionError("the first pass did not bring the drive's files down")

    # Paused from the sidebar: the activity says so instead of "up to date".
    click(app, "[data-testid=sync-pill-pause]")
    wait(app, STORE_SYNC + ".isPaused")
    click(app, "[data-testid=sync-pill-open]")
    wait(app, "document.querySelector('[data-testid=sync-activity-idle]')?.dataset.idle === 'paused'")
    in_both_themes(app, lang, failures, "sync-activity-paused")
    close_dialogs(app)

    # Conflicts: written here, then on the drive, while sync is paused, so that
    # no pass sends one side before the other is there; the pass after the
    # pause meets both.
    for name in CONFLICTED:
        with open(os.path.join(root, name), "w", encoding="utf-8") as f:
            f.write("the version on this computer")
    service.harness("POST", "seed", {"user": {"email": email}, "entries": [{"name": n, "content": "the drive's version"} for n in CONFLICTED]})
    click(app, "[data-testid=sync-pill-pause]")
    wait(app, "!" + STORE_SYNC + ".isPaused")
    sync_now(app)
    wait(app, STORE_SYNC + ".conflicts.length === %d" % len(CONFLICTED), 90)
    click(app, "[data-testid=sync-pill-open]")
    wait(app, "document.querySelectorAll('[data-conflict]').length === %d" % len(CONFLICTED))
    in_both_themes(app, lang, failures, "sync-conflicts")
    # One resolved: the list and its bulk bar change under a dialog that stays put.
    Pass(app, lang, "light", (1080, 720), failures).top_stays(
        "sync-conflicts", lambda: (click(app, "[data-conflict] [data-choice=both]"),
                                   wait(app, "document.querySelectorAll('[data-conflict]').length === %d" % (len(CONFLICTED) - 1), 60)))
    click(app, "[data-conflict] [data-choice=both]")
    wait(app, "!document.querySelector('[data-testid=sync-conflicts]')", 60)

    # The safety pause: every synced file of a folder deleted here at once.
    wait(app, SYNC_IDLE, 120)
    for f in batch:
        os.remove(f)
    if not app.execute("return !!document.querySelector('[data-testid=safety-brake]')"):
        try:
            sync_now(app)
        except WebDriverError:
            pass  # the pause came up over the button meanwhile
    wait(app, "!!document.querySelector('[data-testid=safety-brake]')", 90)
    in_both_themes(app, lang, failures, "safety-brake")
    click(app, "[data-testid=safety-brake-keep]")
    wait(app, "!document.querySelector(%s)" % json.dumps(FRAME), 30)

    # Maintenance, then a service that does not answer.
    service.harness("PUT", "config", {"maintenance": {"active": True, "message": "Moving to new racks", "retry_after": 600}})
    try:
        service_dialog(app, "maintenance")
        in_both_themes(app, lang, failures, "maintenance")
    finally:
        service.harness("PUT", "config", {"maintenance": {"active": False}})
    click(app, "[data-testid=maintenance-check]")
    wait(app, "!document.querySelector('[data-testid=maintenance-modal]')")
    fault = service.harness("POST", "faults", {"path": "/api/client/v1/*", "drop": True})["fault"]
    try:
        service_dialog(app, "unreachable")
        in_both_themes(app, lang, failures, "unreachable")
    finally:
        service.harness("DELETE", "faults/%d" % fault["id"])
    click(app, "[data-testid=maintenance-check]")
    wait(app, "!document.querySelector('[data-testid=maintenance-modal]')", 60)

"""What the looks suite checks on a screen of the real program: the page's own
account of its boxes (looks_audit.js) and the colours the web view drew.

A screen passes when no text is cut without an ellipsis or wrapped where the
layout gives one line, nothing reaches past the window, no form control is
left to the toolkit's theme, every text stands out from what is drawn behind
it by at least the contrast of WCAG AA, and, with a dialog open, nothing of
the page is painted over its backdrop."""

import os
import subprocess
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "looks_audit.js"), encoding="utf-8") as _f:
    AUDIT = _f.read()

# WCAG AA: 4.5:1 for body text, 3:1 for large text (24 px, or 18.66 px bold).
AA_BODY = 4.5
AA_LARGE = 3.0


class Picture:
    """The RGB pixels of a PNG (the driven page's screenshot)."""

    def __init__(self, png):
        size = subprocess.run(["identify", "-format", "%w %h", "png:-"], input=png, capture_output=True,
                              check=True).stdout.split()
        self.width, self.height = int(size[0]), int(size[1])
        self.rgb = subprocess.run(["convert", "png:-", "-alpha", "off", "-depth", "8", "rgb:-"], input=png,
                                  capture_output=True, check=True).stdout

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]

    def region(self, left, top, right, bottom, step=1):
        left, top = max(0, int(left)), max(0, int(top))
        right, bottom = min(self.width, int(round(right))), min(self.height, int(round(bottom)))
        for y in range(top, bottom, step):
            row = y * self.width * 3
            for x in range(left, right, step):
                i = row + x * 3
                yield self.rgb[i], self.rgb[i + 1], self.rgb[i + 2]


def luminance(rgb):
    def channel(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def background(picture, box):
    """The colour drawn behind a text: the commonest colour of its box and a
    thin margin around it (the glyphs' own pixels are fewer and anti-aliased
    into many shades)."""
    left, top, right, bottom = box
    counts = Counter(picture.region(left - 2, top - 1, right + 2, bottom + 1))
    return counts.most_common(1)[0][0] if counts else None


def low_contrast(picture, texts):
    """The texts whose colour, laid over what is drawn behind them, stands out
    less than WCAG AA asks."""
    failures = []
    for t in texts:
        colour = t["color"]
        behind = background(picture, t["box"])
        if behind is None:
            continue
        alpha = colour[3] * t["opacity"]
        drawn = tuple(alpha * c + (1 - alpha) * b for c, b in zip(colour[:3], behind))
        ratio = contrast(drawn, behind)
        large = t["size"] >= 24 or (t["size"] >= 18.66 and t["weight"] >= 700)
        needed = AA_LARGE if large else AA_BODY
        if ratio < needed - 0.05:
            failures.append("%s: %.2f:1 (text %s on #%02x%02x%02x)" % (t["label"], ratio, t["css"], *behind))
    return failures


def driven_window(app):
    """The X window of the driven view."""
    from korvantis_driver import find_windows
    found = find_windows(r"Korvantis \(automation\)", pid=app.program_pid())
    if not found:
        raise AssertionError("the driven window is not on the screen")
    return found[0]


def grab(window):
    """The window as it is on the screen, as PNG bytes: the pixels a user
    sees (the driver's own screenshot is painted apart from the screen, and
    waits for a frame that a program painting on the CPU may not send while
    nothing changes). The window is raised first: without a window manager,
    windows overlap."""
    subprocess.run(["xdotool", "windowraise", str(window)], check=False)
    return subprocess.run(["import", "-window", str(window), "png:-"], capture_output=True, check=True).stdout


def settled_grab(window, panel=None, timeout=8, steady=2):
    """The window once the screen holds what the page drew: the web view
    puts its frames on the screen a little after it has drawn them, later on
    a loaded machine. With a dialog open, grabs until its panel's colour
    fills its box (up to `timeout` seconds); then until two grabs in a row
    are the same, for up to `steady` seconds (a caret blinks)."""
    import time
    started = time.monotonic()
    last = None
    while True:
        png = grab(window)
        now = time.monotonic() - started
        if panel is not None and not _panel_drawn(Picture(png), panel) and now < timeout:
            last = None
        elif png == last or now > steady:
            return png
        else:
            last = png
        time.sleep(0.15)


def _panel_drawn(picture, panel):
    box = (panel["left"] + 4, panel["top"] + 4, panel["right"] - 4, panel["bottom"] - 4)
    counts = Counter(picture.region(*box, step=3))
    if not counts:
        return True
    colour = counts.most_common(1)[0][0]
    return sum(abs(a - b) for a, b in zip(colour, panel["colour"][:3])) <= 24


def audit(app, scope=None):
    return app.execute(AUDIT, {"scope": scope} if scope else {})


CATALOGUES_JSON = r"""
const esbuild = require('esbuild');
const fs = require('fs');
const path = require('path');
const dir = process.argv[1];
const out = {};
for (const name of fs.readdirSync(dir).filter((n) => /^[a-z]{2}\.ts$/.test(n))) {
  const code = esbuild.transformSync(fs.readFileSync(path.join(dir, name), 'utf8'), { loader: 'ts', format: 'cjs' }).code;
  const module = { exports: {} };
  new Function('module', 'exports', 'require', code)(module, module.exports, require);
  out[name.slice(0, 2)] = module.exports.default;
}
process.stdout.write(JSON.stringify(out));
"""


def catalogues(repo):
    """The eight catalogues as flat {key: text} maps, by language code (read
    from their sources with the build's own TypeScript transform)."""
    import json
    out = subprocess.run(["node", "-e", CATALOGUES_JSON, os.path.join(repo, "desktop", "ui", "src", "i18n", "locales")],
                         cwd=repo, capture_output=True, text=True, check=True).stdout
    def flatten(tree, prefix=""):
        flat = {}
        for name, value in tree.items():
            key = prefix + name
            if isinstance(value, dict):
                flat.update(flatten(value, key + "."))
            else:
                flat[key] = value
        return flat
    return {code: flatten(tree) for code, tree in json.loads(out).items()}


# Puts the texts of another catalogue in place of the page's English ones, as
# far as a text node holds exactly one English text (its placeholders' values
# carried over), and answers how many it changed; with no table, puts the
# page's own texts back.
SUBSTITUTE = r"""
const table = arguments[0];
const root = document.getElementById('app');
window.__looksOriginal = window.__looksOriginal || new Map();
if (!table) {
  for (const [node, text] of window.__looksOriginal) node.textContent = text;
  window.__looksOriginal.clear();
  return 0;
}
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const templates = [];
for (const [english, other] of table) {
  const forms = english.split(' | ');
  const targets = other.split(' | ');
  forms.forEach((form, i) => {
    const names = [];
    const pattern = escape(form.replace(/\{'@'\}/g, '@')).replace(/\\\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\\\}/g, (_, n) => { names.push(n); return '(.+?)'; });
    templates.push({ re: new RegExp('^' + pattern + '$'), names, target: targets[Math.min(i, targets.length - 1)].replace(/\{'@'\}/g, '@'), plain: !names.length });
  });
}
const exact = new Map(templates.filter((t) => t.plain).map((t) => [t.re.source.slice(1, -1).replace(/\\(.)/g, '$1'), t.target]));
const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
let changed = 0;
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const raw = node.textContent;
  const text = raw.trim();
  if (!text || window.__looksOriginal.has(node)) continue;
  let next = exact.get(text);
  if (next === undefined) {
    for (const t of templates) {
      if (t.plain) continue;
      const m = t.re.exec(text);
      if (!m) continue;
      next = t.target.replace(/\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\}/g, (_, n) => { const i = t.names.indexOf(n); return i >= 0 ? m[i + 1] : ''; });
      break;
    }
  }
  if (next === undefined || next === text) continue;
  window.__looksOriginal.set(node, raw);
  node.textContent = raw.replace(text, next);
  changed++;
}
return changed;
"""


# With a dialog open: the backdrop painted in one flat colour that nothing of
# the page uses, so that whatever is painted above it shows.
FLAT_BACKDROP = r"""
const on = arguments[0];
for (const f of document.querySelectorAll('[data-dialog-frame], [data-modal-frame]')) {
  if (on) {
    f.style.setProperty('background', 'rgb(255, 0, 255)', 'important');
    f.style.setProperty('backdrop-filter', 'none', 'important');
  } else {
    f.style.removeProperty('background');
    f.style.removeProperty('backdrop-filter');
  }
  // The panel's own shadow falls on the backdrop; it is the dialog's, not the page's.
  for (const p of f.querySelectorAll('[role=dialog], [role=alertdialog]')) {
    if (on) p.style.setProperty('box-shadow', 'none', 'important');
    else p.style.removeProperty('box-shadow');
  }
}
"""
MAGENTA = (255, 0, 255)


def painted_over_backdrop(app, window, panel):
    """Where something of the page is painted over a dialog's backdrop: the
    box of the backdrop's pixels, outside the dialog's panel, that are not the
    backdrop's flat colour (None when there are none)."""
    import time
    app.execute(FLAT_BACKDROP, True)
    try:
        app.wait_painted()
        # Until the flat colour is on the screen (the web view puts its
        # frames there a little after drawing them).
        deadline = time.monotonic() + 8
        while True:
            picture = Picture(grab(window))
            corners = [picture.at(x, y) for x, y in ((3, picture.height - 3), (picture.width - 3, picture.height - 3), (picture.width - 3, 3))]
            if any(abs(r - 255) + g + abs(b - 255) <= 60 for r, g, b in corners) or time.monotonic() > deadline:
                break
            time.sleep(0.15)
    finally:
        app.execute(FLAT_BACKDROP, False)
    left, top, right, bottom = (panel["left"], panel["top"], panel["right"], panel["bottom"]) if panel else (0, 0, 0, 0)
    stray = []
    for y in range(0, picture.height, 2):
        for x in range(0, picture.width, 2):
            if left - 2 <= x <= right + 2 and top - 2 <= y <= bottom + 2:
                continue
            r, g, b = picture.at(x, y)
            if abs(r - 255) + g + abs(b - 255) > 60:
                stray.append((x, y))
    if not stray:
        return None
    xs = [p[0] for p in stray]
    ys = [p[1] for p in stray]
    return min(xs), min(ys), max(xs), max(ys)

// What the looks suite reads from the page as drawn (a function body run by
// WebDriver; arguments[0] holds the options). It answers, for the part of the
// page a user sees now (the dialog on top when one is open):
//   cut       texts clipped without an ellipsis, or running out of their box
//   wrapped   texts on more than one line where the layout gives one line
//   outside   elements reaching past the window's edges
//   native    form controls drawn by the toolkit's own theme
//   texts     every visible text with its box and colour, for the contrast
//             check against the pixels of a screenshot
//   panel     the box of the dialog on top, if any
// Nothing is changed in the page.
const options = arguments[0] || {};
const W = window.innerWidth;
const H = window.innerHeight;
const SLACK = 1; // rounding of fractional boxes

// The part of the page under test: the dialog on top, else the whole page.
const frames = [...document.querySelectorAll(options.scope || '[data-dialog-frame], [data-modal-frame]')].filter(
  (f) => getComputedStyle(f).display !== 'none',
);
frames.sort((a, b) => (Number(getComputedStyle(a).zIndex) || 0) - (Number(getComputedStyle(b).zIndex) || 0));
const root = frames.length ? frames[frames.length - 1] : document.getElementById('app');
const panelElement = frames.length ? root.querySelector('[role=dialog], [role=alertdialog]') : null;

// Texts that the layout sets on one line: controls, tabs, menu items, column
// heads, and (below) the small upper-case headings.
const ONE_LINE = 'button, a, [role=tab], [role=menuitem], [role=option], th, [data-one-line]';

function describe(e) {
  const id = e.dataset?.testid || e.getAttribute('data-section') || e.getAttribute('data-tool') || '';
  const text = (e.innerText || e.value || '').trim().replace(/\s+/g, ' ').slice(0, 60);
  return `${e.tagName.toLowerCase()}${id ? `[${id}]` : ''} "${text}"`;
}

function shown(e) {
  let opacity = 1;
  for (let a = e; a && a.nodeType === 1; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.display === 'none' || s.visibility === 'hidden' || s.visibility === 'collapse') return 0;
    opacity *= Number(s.opacity);
    if (opacity < 0.05) return 0;
  }
  return opacity;
}

// The boxes that clip an element, nearest first: the ancestors with an
// overflow other than visible along its containing blocks (an absolute box
// escapes ancestors up to its positioned one, a fixed box all of them).
function clips(e) {
  const out = [];
  let position = getComputedStyle(e).position;
  let escaping = position === 'fixed' ? 'fixed' : position === 'absolute' ? 'absolute' : '';
  for (let a = e.parentElement; a && a !== document.body && a !== document.documentElement; a = a.parentElement) {
    const s = getComputedStyle(a);
    const contains = s.transform !== 'none' || s.filter !== 'none' || s.contain.includes('paint');
    if (escaping === 'fixed' && !contains) continue;
    if (escaping === 'absolute' && s.position === 'static' && !contains) continue;
    escaping = '';
    if (s.overflowX !== 'visible' || s.overflowY !== 'visible') out.push({ element: a, style: s });
    if (s.position === 'fixed') escaping = 'fixed';
    else if (s.position === 'absolute') escaping = 'absolute';
  }
  return out;
}

function innerBox(element) {
  const r = element.getBoundingClientRect();
  const left = r.left + element.clientLeft;
  const top = r.top + element.clientTop;
  return { left, top, right: left + element.clientWidth, bottom: top + element.clientHeight };
}

function intersect(a, b) {
  return { left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) };
}

const empty = (r) => r.right - r.left <= 0.5 || r.bottom - r.top <= 0.5;
const within = (r, box) => r.left >= box.left - SLACK && r.right <= box.right + SLACK && r.top >= box.top - SLACK && r.bottom <= box.bottom + SLACK;

// The box of an element as far as its clipping ancestors let it show.
function visibleBox(rect, chain) {
  let r = { left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom };
  for (const c of chain) {
    r = intersect(r, innerBox(c.element));
    if (empty(r)) return null;
  }
  return r;
}

// A CSS colour as the page draws it, [r, g, b, alpha] (oklch and the like
// resolved by drawing a pixel of it).
const painter = document.createElement('canvas').getContext('2d', { willReadFrequently: true });
const colours = new Map();
function rgba(css) {
  if (!colours.has(css)) {
    painter.clearRect(0, 0, 1, 1);
    painter.fillStyle = css;
    painter.fillRect(0, 0, 1, 1);
    const d = painter.getImageData(0, 0, 1, 1).data;
    colours.set(css, [d[0], d[1], d[2], d[3] / 255]);
  }
  return colours.get(css);
}

const result = { cut: [], wrapped: [], outside: [], native: [], texts: [], panel: null, framed: frames.length > 0, size: [W, H] };
if (panelElement) {
  const p = panelElement.getBoundingClientRect();
  result.panel = { left: p.left, top: p.top, right: p.right, bottom: p.bottom, colour: null };
}

// The panel's own colour, which fills it once it is on the screen.
if (result.panel) result.panel.colour = rgba(getComputedStyle(panelElement).backgroundColor);

const elements = [root, ...root.querySelectorAll('*')];
for (const e of elements) {
  if (e.closest('svg') && e.tagName.toLowerCase() !== 'svg') continue;
  const rect = e.getBoundingClientRect();
  if (rect.width < 2 || rect.height < 2) continue;
  const opacity = shown(e);
  if (!opacity) continue;
  const style = getComputedStyle(e);
  if (style.clipPath !== 'none' || (style.clip && style.clip !== 'auto')) continue;
  const chain = clips(e);
  const seen = visibleBox(rect, chain);
  if (!seen) continue;

  if (seen.left < -SLACK || seen.top < -SLACK || seen.right > W + SLACK || seen.bottom > H + SLACK) {
    result.outside.push(`${describe(e)} at ${Math.round(rect.left)},${Math.round(rect.top)} to ${Math.round(rect.right)},${Math.round(rect.bottom)}`);
  }

  // Form controls: a list, checkbox, radio button, slider, spinner or picker
  // left to the toolkit's theme does not follow the page's.
  const tag = e.tagName.toLowerCase();
  if (tag === 'select') result.native.push(`${describe(e)}: a drop-down list drawn by the toolkit`);
  if (tag === 'input') {
    const type = (e.getAttribute('type') || 'text').toLowerCase();
    const appearance = style.appearance || style.webkitAppearance;
    if (['checkbox', 'radio', 'range'].includes(type) && appearance !== 'none') result.native.push(`${describe(e)}: a ${type} in the toolkit's look`);
    if (type === 'number' && !['textfield', 'none'].includes(appearance)) result.native.push(`${describe(e)}: a number field with the toolkit's spinner`);
    if (['color', 'file'].includes(type)) result.native.push(`${describe(e)}: a ${type} picker of the toolkit`);
  }

  // Texts: the element's own text nodes (a control's value for a field).
  const own = [...e.childNodes].filter((n) => n.nodeType === 3 && n.textContent.trim());
  const field = (tag === 'input' && !['checkbox', 'radio', 'range', 'hidden'].includes((e.type || '').toLowerCase()) && e.value) || (tag === 'textarea' && e.value);
  if (!own.length && !field) continue;
  let boxes = [];
  if (own.length) {
    const range = document.createRange();
    for (const n of own) {
      range.selectNodeContents(n);
      boxes.push(...[...range.getClientRects()].filter((b) => b.width > 0.5 && b.height > 0.5));
    }
  } else {
    const b = innerBox(e);
    boxes = [{ left: b.left + parseFloat(style.paddingLeft), right: b.right - parseFloat(style.paddingRight), top: b.top, bottom: b.bottom, width: 1, height: 1 }];
  }
  if (!boxes.length) continue;
  const text = {
    left: Math.min(...boxes.map((b) => b.left)),
    right: Math.max(...boxes.map((b) => b.right)),
    top: Math.min(...boxes.map((b) => b.top)),
    bottom: Math.max(...boxes.map((b) => b.bottom)),
  };
  const label = describe(e);

  if (own.length) {
    // Clipped by a box that does not scroll, without the ellipsis that says so.
    const self = style.overflowX !== 'visible' ? [{ element: e, style }] : [];
    for (const c of [...self, ...chain]) {
      const box = innerBox(c.element);
      if (within(text, box) || empty(intersect(text, box))) continue;
      const across = text.left < box.left - SLACK || text.right > box.right + SLACK;
      const down = text.top < box.top - SLACK || text.bottom > box.bottom + SLACK;
      const scrolls = (v) => v === 'auto' || v === 'scroll';
      if ((across && scrolls(c.style.overflowX)) || (down && scrolls(c.style.overflowY))) continue;
      const marked = c.style.textOverflow === 'ellipsis' || (down && !across && Number(c.style.webkitLineClamp) > 0);
      if (!marked) result.cut.push(`${label}: clipped by ${describe(c.element)}`);
      break;
    }
    // Spilling out of its own box (the nearest box that is not inline).
    let holder = e;
    while (holder && ['inline', 'contents'].includes(getComputedStyle(holder).display)) holder = holder.parentElement;
    if (holder && style.overflowX === 'visible') {
      const box = holder.getBoundingClientRect();
      if (text.left < box.left - SLACK || text.right > box.right + SLACK) result.cut.push(`${label}: runs out of its box`);
    }
    // More than one line where the layout gives one.
    if ((e.matches(ONE_LINE) || style.textTransform === 'uppercase') && !e.closest('[data-wraps]')) {
      const tops = [];
      for (const b of boxes) if (!tops.some((t) => Math.abs(t - b.top) < b.height / 2)) tops.push(b.top);
      if (tops.length > 1) result.wrapped.push(`${label}: ${tops.length} lines`);
    }
  }

  // Texts for the contrast check: not on a control that is switched off,
  // not hidden from assistive technology, and the topmost thing where it
  // stands (a menu or tooltip over it is checked on its own).
  if (e.closest(':disabled, [aria-disabled=true], [aria-hidden=true]')) continue;
  const vis = intersect(text, seen);
  if (empty(vis)) continue;
  const hit = document.elementFromPoint((vis.left + vis.right) / 2, (vis.top + vis.bottom) / 2);
  if (!hit || !(hit === e || e.contains(hit) || hit.contains(e))) continue;
  if (style.webkitTextFillColor && style.webkitTextFillColor !== style.color && !/^rgba?\(0, 0, 0, 0\)$/.test(style.webkitTextFillColor)) continue;
  if (style.backgroundClip === 'text' || style.webkitBackgroundClip === 'text') continue;
  result.texts.push({
    label,
    box: [vis.left, vis.top, vis.right, vis.bottom],
    color: rgba(style.color),
    css: style.color,
    opacity,
    size: parseFloat(style.fontSize),
    weight: Number(style.fontWeight) || 400,
  });
}
return result;

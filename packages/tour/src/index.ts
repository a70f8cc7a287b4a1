// A page tour: the page is dimmed except for one highlighted element, and a
// popover beside it explains that element. The tour walks through its steps
// with next and back buttons; Escape ends it early. Clicking outside the
// popover does nothing, so a stray click never loses the user's place.
//
// Every text reaches the page as text (textContent), never as markup: step
// titles may carry names that came from outside.

export type TourSide = 'top' | 'right' | 'bottom' | 'left'
export type TourAlign = 'start' | 'center' | 'end'
export type TourButton = 'next' | 'previous'
/** `completed`: the next button of the last step; `skipped`: any other end. */
export type TourEndReason = 'completed' | 'skipped'

export interface TourPopover {
  /** A plain title, or an element built by the caller (see `stepTitle`). */
  title: string | HTMLElement
  description?: string
  side?: TourSide
  align?: TourAlign
}

export interface TourStep {
  /** A CSS selector or the element itself. */
  element: string | Element
  popover: TourPopover
}

export interface TourOptions {
  steps: TourStep[]
  overlayColor?: string
  stagePadding?: number
  stageRadius?: number
  animate?: boolean
  /** A click on the dimmed page ends the tour. */
  allowClose?: boolean
  showProgress?: boolean
  /** Shown under the description when `showProgress`; {{current}} and {{total}} are replaced. */
  progressText?: string
  showButtons?: TourButton[]
  nextBtnText?: string
  prevBtnText?: string
  doneBtnText?: string
  /** Runs once when the tour ends, however it ends. */
  onEnd?: (reason: TourEndReason) => void
  document?: Document
}

export interface Tour {
  /** Shows the step at `index` (the first by default). */
  start(index?: number): void
  next(): void
  previous(): void
  /** Ends the tour early (counts as skipped). Nothing when it is not running. */
  close(): void
  isActive(): boolean
  currentIndex(): number
}

export const TOUR_DEFAULTS = {
  overlayColor: 'rgba(0, 0, 0, 0.72)',
  stagePadding: 8,
  stageRadius: 12,
  animate: true,
  allowClose: false,
  showProgress: false,
  progressText: '{{current}} / {{total}}',
  showButtons: ['next', 'previous'] as TourButton[],
  nextBtnText: 'Next →',
  prevBtnText: '← Back',
  doneBtnText: 'Done ✓',
} as const

const GAP = 12
const EDGE = 8

/**
 * A step title: a header holding the step badge (with its dot) and the title
 * line (the icon, a space, and the title).
 */
export function stepTitle(doc: Document, badge: string, title: string, icon?: string): HTMLElement {
  const header = doc.createElement('div')
  header.className = 'korvantis-tour-header'
  header.style.cssText = 'display:flex;flex-direction:column;gap:6px;'
  const badgeEl = doc.createElement('span')
  badgeEl.className = 'korvantis-tour-step-badge'
  badgeEl.style.cssText = 'display:inline-flex;align-items:center;gap:6px;align-self:flex-start;font-size:11px;color:#a5b4fc;'
  const dot = doc.createElement('span')
  dot.className = 'korvantis-tour-step-dot'
  dot.style.cssText = 'width:6px;height:6px;border-radius:50%;background:currentColor;'
  badgeEl.append(dot, doc.createTextNode(badge))
  const line = doc.createElement('span')
  line.className = 'korvantis-tour-title-text'
  line.style.cssText = 'font-weight:600;font-size:15px;'
  line.textContent = icon ? `${icon} ${title}` : title
  header.append(badgeEl, line)
  return header
}

interface Box {
  top: number
  left: number
  width: number
  height: number
}

/** Where a popover of the given size goes beside `target`, kept inside the viewport. */
export function placePopover(target: Box, popover: { width: number; height: number }, viewport: { width: number; height: number }, side: TourSide, align: TourAlign): { top: number; left: number } {
  const along = (start: number, length: number, size: number) =>
    align === 'start' ? start : align === 'end' ? start + length - size : start + (length - size) / 2
  let top: number
  let left: number
  switch (side) {
    case 'right':
      left = target.left + target.width + GAP
      top = along(target.top, target.height, popover.height)
      break
    case 'left':
      left = target.left - GAP - popover.width
      top = along(target.top, target.height, popover.height)
      break
    case 'top':
      top = target.top - GAP - popover.height
      left = along(target.left, target.width, popover.width)
      break
    default:
      top = target.top + target.height + GAP
      left = along(target.left, target.width, popover.width)
  }
  const clamp = (v: number, size: number, room: number) => Math.max(EDGE, Math.min(v, room - size - EDGE))
  return { top: clamp(top, popover.height, viewport.height), left: clamp(left, popover.width, viewport.width) }
}

export function createTour(options: TourOptions): Tour {
  const o = { ...TOUR_DEFAULTS, ...options }
  const doc = options.document ?? document
  const win = doc.defaultView ?? window
  let index = -1
  let ended = true
  let root: HTMLElement | null = null
  let stage: HTMLElement | null = null
  let popover: HTMLElement | null = null

  const elementOf = (step: TourStep): Element | null =>
    typeof step.element === 'string' ? doc.querySelector(step.element) : step.element.isConnected ? step.element : null

  function build() {
    root = doc.createElement('div')
    root.className = 'korvantis-tour'
    root.setAttribute('data-tour-overlay', '')
    root.style.cssText = 'position:fixed;inset:0;z-index:10000;'
    // The transparent layer takes every click on the dimmed page.
    root.addEventListener('click', (e) => {
      if (popover?.contains(e.target as Node)) return
      e.preventDefault()
      e.stopPropagation()
      if (o.allowClose) finish('skipped')
    })
    stage = doc.createElement('div')
    stage.className = 'korvantis-tour-stage'
    stage.style.cssText =
      `position:fixed;pointer-events:none;border-radius:${o.stageRadius}px;box-shadow:0 0 0 200vmax ${o.overlayColor};` +
      (o.animate ? 'transition:top .25s ease,left .25s ease,width .25s ease,height .25s ease;' : '')
    popover = doc.createElement('div')
    popover.className = 'korvantis-tour-popover'
    popover.setAttribute('role', 'dialog')
    popover.style.cssText =
      'position:fixed;max-width:320px;min-width:240px;padding:14px 16px;border-radius:12px;background:#0f172a;color:#f1f5f9;' +
      'border:1px solid rgba(148,163,184,.25);box-shadow:0 12px 32px rgba(0,0,0,.45);font:13px/1.45 system-ui,sans-serif;'
    root.append(stage, popover)
    doc.body.appendChild(root)
    doc.addEventListener('keydown', onKey, true)
    win.addEventListener('resize', place)
    win.addEventListener('scroll', place, true)
  }

  function teardown() {
    doc.removeEventListener('keydown', onKey, true)
    win.removeEventListener('resize', place)
    win.removeEventListener('scroll', place, true)
    root?.remove()
    root = stage = popover = null
  }

  function finish(reason: TourEndReason) {
    if (ended) return
    ended = true
    teardown()
    index = -1
    o.onEnd?.(reason)
  }

  // While the tour runs its keys are its own: the page's shortcuts must not
  // act on what lies under the overlay.
  function onKey(e: KeyboardEvent) {
    if (e.key === 'Escape') finish('skipped')
    else if (e.key === 'ArrowRight' || e.key === 'Enter') next()
    else if (e.key === 'ArrowLeft') previous()
    else return
    e.preventDefault()
    e.stopImmediatePropagation()
  }

  function place() {
    if (ended || !stage || !popover) return
    const el = elementOf(o.steps[index])
    if (!el) return
    const r = el.getBoundingClientRect()
    const pad = o.stagePadding
    const box = { top: r.top - pad, left: r.left - pad, width: r.width + 2 * pad, height: r.height + 2 * pad }
    Object.assign(stage.style, { top: `${box.top}px`, left: `${box.left}px`, width: `${box.width}px`, height: `${box.height}px` })
    const { popover: p } = o.steps[index]
    const size = popover.getBoundingClientRect()
    const at = placePopover(box, { width: size.width, height: size.height }, { width: win.innerWidth, height: win.innerHeight }, p.side ?? 'bottom', p.align ?? 'start')
    Object.assign(popover.style, { top: `${at.top}px`, left: `${at.left}px` })
  }

  function button(kind: string, text: string, onClick: () => void): HTMLButtonElement {
    const b = doc.createElement('button')
    b.type = 'button'
    b.className = `korvantis-tour-btn korvantis-tour-${kind}-btn`
    b.setAttribute('data-tour-button', kind)
    b.textContent = text
    b.style.cssText =
      kind === 'next'
        ? 'padding:5px 12px;border-radius:8px;border:0;background:#6366f1;color:#fff;font:inherit;cursor:pointer;'
        : 'padding:5px 12px;border-radius:8px;border:1px solid rgba(148,163,184,.35);background:transparent;color:inherit;font:inherit;cursor:pointer;'
    b.addEventListener('click', (e) => {
      e.stopPropagation()
      onClick()
    })
    return b
  }

  function render() {
    if (!popover) return
    const step = o.steps[index]
    const last = index === o.steps.length - 1
    popover.replaceChildren()
    const title = doc.createElement('div')
    title.className = 'korvantis-tour-title'
    if (typeof step.popover.title === 'string') title.textContent = step.popover.title
    else title.append(step.popover.title)
    popover.append(title)
    if (step.popover.description) {
      const d = doc.createElement('div')
      d.className = 'korvantis-tour-description'
      d.style.cssText = 'margin-top:6px;color:#cbd5e1;'
      d.textContent = step.popover.description
      popover.append(d)
    }
    const footer = doc.createElement('div')
    footer.className = 'korvantis-tour-footer'
    footer.style.cssText = 'display:flex;justify-content:flex-end;align-items:center;gap:8px;margin-top:12px;'
    if (o.showProgress) {
      const p = doc.createElement('span')
      p.className = 'korvantis-tour-progress'
      p.textContent = o.progressText.replace('{{current}}', String(index + 1)).replace('{{total}}', String(o.steps.length))
      footer.append(p)
    }
    if (o.showButtons.includes('previous') && index > 0) footer.append(button('prev', o.prevBtnText, previous))
    if (o.showButtons.includes('next')) footer.append(button('next', last ? o.doneBtnText : o.nextBtnText, next))
    popover.append(footer)
    const el = elementOf(step)
    ;(el as HTMLElement | null)?.scrollIntoView?.({ block: 'nearest', inline: 'nearest' })
    place()
  }

  function show(at: number) {
    index = at
    render()
  }

  // A step whose element has left the page is passed over in the direction
  // of travel. Running off the end ends the tour with `pastEnd`; off the
  // start, the current step stays.
  function go(from: number, step: 1 | -1, pastEnd: TourEndReason) {
    let at = from
    while (at >= 0 && at < o.steps.length && !elementOf(o.steps[at])) at += step
    if (at >= o.steps.length) return finish(pastEnd)
    if (at < 0) return
    show(at)
  }

  function start(at = 0) {
    if (!ended) finish('skipped')
    if (o.steps.length === 0) return
    ended = false
    build()
    go(Math.max(0, Math.min(at, o.steps.length - 1)), 1, 'skipped')
  }

  function next() {
    if (ended) return
    if (index >= o.steps.length - 1) return finish('completed')
    go(index + 1, 1, 'completed')
  }

  function previous() {
    if (ended || index <= 0) return
    go(index - 1, -1, 'skipped')
  }

  return {
    start,
    next,
    previous,
    close: () => finish('skipped'),
    isActive: () => !ended,
    currentIndex: () => index,
  }
}

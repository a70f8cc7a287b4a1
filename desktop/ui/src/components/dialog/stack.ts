// The dialogs open at once, in the order they opened: the last one is on top,
// drawn above the others and the only one Escape closes.

export interface OpenFrame {
  readonly depth: number
  release(): void
}

const open: Array<{ close: () => void }> = []

function onKey(e: KeyboardEvent) {
  if (e.key !== 'Escape' || e.defaultPrevented || !open.length) return
  // The window's own keys (on the window, after the document) never see it.
  e.preventDefault()
  e.stopPropagation()
  open[open.length - 1].close()
}

/** Registers an open dialog; `close` runs when Escape is pressed while it is on top. */
export function openFrame(close: () => void): OpenFrame {
  const entry = { close }
  if (!open.length) document.addEventListener('keydown', onKey)
  open.push(entry)
  return {
    depth: open.length - 1,
    release() {
      const i = open.indexOf(entry)
      if (i >= 0) open.splice(i, 1)
      if (!open.length) document.removeEventListener('keydown', onKey)
    },
  }
}

/** The stacking layer of a dialog: above the window's menus, each above the one opened before it. */
export function frameLayer(frame: OpenFrame, alert: boolean): number {
  return (alert ? 60 : 50) + frame.depth
}

/** How many dialogs are open (the tests read it). */
export function openFrames(): number {
  return open.length
}

// The window's first view comes first: work that no first view needs (the
// stores the sign-in view does without, the session's channel, analytics and
// settings requests, the update check) waits until that view has been drawn,
// so it does not compete with the view's own script for the page's one thread.

let expected = false
let arrive: () => void = () => {}
const arrived = new Promise<void>((resolve) => (arrive = resolve))

/** Called by the window's root before anything else: a first view is on its way. */
export function expectFirstView(): void {
  expected = true
}

/** The first view's script has arrived, or the window shows no view. */
export function firstViewArrived(): void {
  arrive()
}

// A frame that does not come (the window was hidden meanwhile) holds nothing up for long.
const FRAME_WAIT_MS = 250

function afterNextFrame(): Promise<void> {
  return new Promise((resolve) => {
    const done = () => setTimeout(resolve, 0)
    setTimeout(resolve, FRAME_WAIT_MS)
    // A hidden window draws no frames.
    if (typeof requestAnimationFrame !== 'function' || document.visibilityState !== 'visible') done()
    else requestAnimationFrame(done)
  })
}

let drawn: Promise<void> | null = null

/**
 * Settles once the first view is on the screen: after its script has arrived
 * and the next frame has been drawn. At once in a page whose root announced no
 * first view.
 */
export function afterFirstView(): Promise<void> {
  if (!expected) return Promise.resolve()
  drawn ??= arrived.then(afterNextFrame)
  return drawn
}

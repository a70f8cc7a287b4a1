// How often the transfer list shows progress. A transfer reports it many
// times a second (the core's events, a page request's progress, a folder's
// files as they finish); each change the list shows costs the window a
// repaint, and on a machine that paints in software a repaint costs more than
// moving megabytes. So the list takes the reports of every transfer together,
// at most one update per interval: the latest report of each transfer, all
// in one repaint, however many transfers run and however fast they go.

export const PROGRESS_SHOW_MS = 500

export interface ProgressShow<K> {
  /** Shows `apply` (the latest report of `key`) now, or with the next update of the list. */
  report(key: K, apply: () => void): void
}

export function progressShow<K>(
  intervalMs = PROGRESS_SHOW_MS,
  now: () => number = () => Date.now(),
  later: (run: () => void, ms: number) => unknown = (run, ms) => setTimeout(run, ms),
): ProgressShow<K> {
  const pending = new Map<K, () => void>()
  let waiting = false
  let shownAt = -Infinity

  function show(): void {
    waiting = false
    shownAt = now()
    const batch = [...pending.values()]
    pending.clear()
    for (const apply of batch) apply()
  }

  return {
    report(key, apply) {
      pending.set(key, apply)
      if (waiting) return
      const wait = shownAt + intervalMs - now()
      if (wait <= 0) {
        show()
        return
      }
      waiting = true
      later(show, wait)
    },
  }
}

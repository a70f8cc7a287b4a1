import { describe, expect, it } from 'vitest'
import { progressShow } from './progressShow'

// A clock the test moves by hand, and the one timer the list may wait on.
function clocked() {
  let time = 1_000
  let timer: { run: () => void; at: number } | null = null
  const shown: string[] = []
  const list = progressShow<string>(
    250,
    () => time,
    (run, ms) => {
      expect(timer).toBeNull()
      timer = { run, at: time + ms }
    },
  )
  return {
    list,
    shown,
    report: (key: string, value: string) => list.report(key, () => shown.push(`${key}=${value}`)),
    // Moves the clock to `to`, firing the timer if it is due by then.
    advance(to: number) {
      time = to
      if (timer && timer.at <= time) {
        const due = timer
        timer = null
        due.run()
      }
    },
    waiting: () => timer?.at ?? null,
  }
}

describe('progress in the transfer list', () => {
  it('shows the first report at once, then the latest report of every transfer together at the end of the interval', () => {
    const c = clocked()
    c.report('a', '1')
    expect(c.shown).toEqual(['a=1'])
    c.advance(1_050)
    c.report('a', '2')
    c.report('b', '1')
    c.advance(1_100)
    c.report('a', '3')
    expect(c.shown).toEqual(['a=1'])
    expect(c.waiting()).toBe(1_250)
    c.advance(1_250)
    expect(c.shown).toEqual(['a=1', 'a=3', 'b=1'])
    // Nothing left to show: no update at the end of the next interval.
    c.advance(2_000)
    expect(c.shown).toHaveLength(3)
  })

  it.each([
    ['a full interval after the last update', 1_250, ['a=1', 'a=2'], null],
    ['within the interval after the last update', 1_200, ['a=1'], 1_250],
  ])('a report %s', (_, at, shown, waiting) => {
    const c = clocked()
    c.report('a', '1')
    c.advance(at)
    c.report('a', '2')
    expect(c.shown).toEqual(shown)
    expect(c.waiting()).toBe(waiting)
  })

  it('keeps showing a fast transfer at most once an interval', () => {
    const c = clocked()
    // A report every 10 ms for two seconds.
    for (let t = 1_000; t < 3_000; t += 10) {
      c.advance(t)
      c.report('a', String(t))
    }
    c.advance(3_250)
    expect(c.shown).toHaveLength(9)
    expect(c.shown.at(-1)).toBe('a=2990')
  })
})

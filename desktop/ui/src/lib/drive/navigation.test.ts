import { describe, expect, it } from 'vitest'
import { collapseCrumbs, DEFAULT_STORAGE_LIMIT, relativeTime, storageMeter } from './navigation'

const crumbs = (n: number) => Array.from({ length: n }, (_, i) => ({ id: i === 0 ? null : i, name: `c${i + 1}` }))
const names = (l: { crumb: { name: string } }[]) => l.map((p) => p.crumb.name)

describe('breadcrumb collapse', () => {
  it.each([
    [1, ['c1'], []],
    [4, ['c1', 'c2', 'c3', 'c4'], []],
    [5, ['c1', 'c4', 'c5'], ['c2', 'c3']],
    [8, ['c1', 'c7', 'c8'], ['c2', 'c3', 'c4', 'c5', 'c6']],
  ])('%i crumbs', (n, shown, hidden) => {
    const layout = collapseCrumbs(crumbs(n))
    expect(names(layout.shown)).toEqual(shown)
    expect(names(layout.hidden)).toEqual(hidden)
  })

  it('keeps each crumb’s index in the full list, which drops report', () => {
    const layout = collapseCrumbs(crumbs(6))
    expect(layout.shown.map((p) => p.index)).toEqual([0, 4, 5])
    expect(layout.hidden.map((p) => p.index)).toEqual([1, 2, 3])
  })
})

describe('storage meter', () => {
  const GiB = 1024 ** 3
  it.each([
    ['no user record', null, 0, DEFAULT_STORAGE_LIMIT, 0, 'accent'],
    ['a limit of 0 is 100 GiB', { used_storage: 10 * GiB, storage_limit: 0 }, 10 * GiB, 100 * GiB, 10, 'accent'],
    ['79.4 % rounds down and stays accent', { used_storage: 794, storage_limit: 1000 }, 794, 1000, 79, 'accent'],
    ['79.6 % rounds to 80 and warns', { used_storage: 796, storage_limit: 1000 }, 796, 1000, 80, 'warning'],
    ['81 % warns', { used_storage: 81, storage_limit: 100 }, 81, 100, 81, 'warning'],
    ['95 % is danger', { used_storage: 95, storage_limit: 100 }, 95, 100, 95, 'danger'],
    ['over the limit is capped at 100', { used_storage: 300, storage_limit: 100 }, 300, 100, 100, 'danger'],
    ['a negative limit shows 0 %', { used_storage: 5, storage_limit: -1 }, 5, -1, 0, 'accent'],
    ['sizes sent as text', { used_storage: '50', storage_limit: '200' }, 50, 200, 25, 'accent'],
  ])('%s', (_, user, used, limit, percent, tone) => {
    expect(storageMeter(user)).toEqual({ used, limit, percent, tone })
  })
})

describe('relative time', () => {
  const now = Date.parse('2026-03-10T12:00:00Z')
  const ago = (s: number) => new Date(now - s * 1000).toISOString()
  it.each([
    ['no time', null, ''],
    ['an unreadable time', 'yesterday-ish', ''],
    ['59 s', ago(59), 'just now'],
    ['90 s is 1 minute', ago(90), '1m ago'],
    ['59 min', ago(59 * 60 + 59), '59m ago'],
    ['2 h', ago(2 * 3600), '2h ago'],
    ['25 h is 1 day', ago(25 * 3600), '1d ago'],
    ['29 days', ago(29 * 86400), '29d ago'],
    ['a clock ahead of ours', ago(-300), 'just now'],
  ])('%s', (_, time, text) => {
    expect(relativeTime(time, now)).toBe(text)
  })

  it('shows a date from 30 days on', () => {
    const text = relativeTime(ago(30 * 86400), now, 'en-US')
    expect(text).toBe(new Date(now - 30 * 86400 * 1000).toLocaleDateString('en-US'))
    expect(text).not.toMatch(/ago/)
  })
})

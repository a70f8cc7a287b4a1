import { describe, expect, it } from 'vitest'
import { columnsFor, gridWindow, revealRow, pagesToAsk } from './virtualGrid'

describe('grid window', () => {
  const base = { count: 1000, columns: 5, rowHeight: 100, viewTop: 0, viewHeight: 400, overscan: 1 }
  it.each([
    ['at the top: the visible rows and one more', {}, { start: 0, end: 25, padTop: 0, padBottom: 195 * 100 }],
    ['scrolled into the middle', { viewTop: 5000 }, { start: 245, end: 275, padTop: 49 * 100, padBottom: 145 * 100 }],
    ['at the bottom the last, partly filled row is drawn', { count: 998, viewTop: 19600 }, { start: 975, end: 998, padTop: 195 * 100, padBottom: 0 }],
    ['scrolled past the end draws nothing and keeps the height', { count: 10, viewTop: 99999 }, { start: 10, end: 10, padTop: 200, padBottom: 0 }],
    ['the grid still below the view (view above it)', { viewTop: -800 }, { start: 0, end: 5, padTop: 0, padBottom: 199 * 100 }],
    ['no entries', { count: 0 }, { start: 0, end: 0, padTop: 0, padBottom: 0 }],
    ['zero columns count as one', { columns: 0, count: 3 }, { start: 0, end: 3, padTop: 0, padBottom: 0 }],
    ['room for entries not listed yet: the window ends at the last listed', { listed: 12 }, { start: 0, end: 12, padTop: 0, padBottom: 197 * 100 }],
    ['the window in the room of entries not listed yet draws nothing', { listed: 12, viewTop: 5000 }, { start: 245, end: 245, padTop: 49 * 100, padBottom: 151 * 100 }],
  ])('%s', (_, over, expected) => {
    expect(gridWindow({ ...base, ...over })).toEqual(expected)
  })

  it('draws the same number of entries for 1,000 and 100,000 entries', () => {
    const small = gridWindow({ ...base, viewTop: 3000 })
    const large = gridWindow({ ...base, count: 100_000, viewTop: 3000 })
    expect(large.end - large.start).toBe(small.end - small.start)
  })

  it('keeps the full height whatever is drawn, and however many are listed', () => {
    for (const listed of [1000, 612, 3, 0])
      for (const viewTop of [0, 1234, 6000, 9000, 19950]) {
        const w = gridWindow({ ...base, viewTop, listed })
        expect(w.padTop + Math.ceil((w.end - w.start) / 5) * 100 + w.padBottom).toBe(200 * 100)
      }
  })
})

describe('columns and reveal', () => {
  it.each([
    [0, 1],
    [179, 1],
    [180, 1],
    [372, 2],
    [1300, 6],
  ])('%i px wide holds %i columns of 180 with 12 between', (width, columns) => {
    expect(columnsFor(width, 180, 12)).toBe(columns)
  })

  it.each([
    ['a row above the view', 2, 500, 300, null, 200],
    ['a row below the view', 9, 0, 300, null, 700],
    ['a row in view', 3, 250, 300, null, null],
  ])('%s', (_, row, scrollTop, viewHeight, __, expected) => {
    expect(revealRow(row, 100, 0, scrollTop, viewHeight)).toBe(expected)
  })
})

describe('pages to ask for', () => {
  // The view's bottom at 1000 px, asking 300 px ahead; a page is 500 px high, 8 pages at most.
  it.each([
    ['the listed end far below the view', 2000, 0],
    ['the listed end just beyond the margin', 1300, 0],
    ['the listed end within the margin', 1299, 1],
    ['the listed end in view', 800, 1],
    ['the view a page and a bit past the listed end', 700, 2],
    ['the view far past the listed end (in the room kept for later pages)', -50_000, 8],
  ])('%s', (_, listedEnd, pages) => expect(pagesToAsk(listedEnd, 1000, 300, 500, 8)).toBe(pages))

  it('asks for one page when the page height is not known yet', () => expect(pagesToAsk(0, 1000, 300, 0, 8)).toBe(1))
})

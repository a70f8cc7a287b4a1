import { describe, expect, it } from 'vitest'
import { laterPages, readPages } from './pages'

describe('later pages', () => {
  const answer = (entries: Record<string, unknown>, top: Record<string, unknown> = {}) => ({ entries, ...top })
  it.each([
    ['no more pages', answer({ total: 10, per_page: 5, current_page: 2, last_page: 2 }), 2, 6, []],
    ['up to the asked page', answer({ total: 100, per_page: 10, current_page: 1, last_page: 10 }), 1, 4, [2, 3, 4]],
    ['no further than the last page the counts give', answer({ total: 95, per_page: 10, current_page: 8, last_page: 10 }), 8, 20, [9, 10]],
    ['without counts, up to the asked page', { has_more: true }, 3, 5, [4, 5]],
    ['only the one page asked for', answer({ next_page_url: 'u' }), 1, 1, []],
  ])('%s', (_, data, page, through, pages) => expect(laterPages(data, page, through)).toEqual(pages))
})

describe('reading pages', () => {
  it('keeps at most the given number in flight and answers in page order', async () => {
    let inFlight = 0
    let most = 0
    const read = async (page: number) => {
      most = Math.max(most, ++inFlight)
      // later pages answer sooner, so the order cannot come from the timing
      await new Promise((r) => setTimeout(r, 20 - page))
      inFlight--
      return `page ${page}`
    }
    expect(await readPages([1, 2, 3, 4, 5, 6, 7], read, 3)).toEqual([1, 2, 3, 4, 5, 6, 7].map((p) => `page ${p}`))
    expect(most).toBe(3)
    expect(await readPages([], read, 3)).toEqual([])
  })

  it('fails as the first failing read does', async () => {
    await expect(readPages([1, 2, 3], async (p) => (p === 2 ? Promise.reject(new Error('page 2 refused')) : p), 2)).rejects.toThrow('page 2 refused')
  })
})

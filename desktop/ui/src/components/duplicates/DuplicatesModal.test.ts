import { describe, expect, it } from 'vitest'
import { DEFAULT_FILTERS, pageOf, shortChecksum, toggleFilter } from '../../lib/duplicates/duplicates'
import { serviceSuite } from '../../testing/suite'
import { settle, until } from '../../testing/waitFor'
import DuplicatesModal from './DuplicatesModal.vue'

describe('duplicate page rules', () => {
  it('"different names" and "same name" exclude each other; "different folder" is independent', () => {
    const same = toggleFilter(DEFAULT_FILTERS, 'sameName')
    expect(same).toEqual({ diffName: false, sameName: true, diffFolder: false })
    expect(toggleFilter(same, 'diffName')).toEqual({ diffName: true, sameName: false, diffFolder: false })
    expect(toggleFilter(same, 'diffFolder')).toEqual({ diffName: false, sameName: true, diffFolder: true })
  })

  it('an answer without meta pages as one page of the requested number; a checksum shows its first 16 characters', () => {
    expect(pageOf({ data: [] }, 3).meta).toEqual({ current_page: 3, last_page: 1, per_page: 10, total: 0, reclaimable_bytes: 0 })
    expect(pageOf(null, 1).groups).toEqual([])
    expect(shortChecksum('a'.repeat(64))).toBe(`${'a'.repeat(16)}...`)
  })
})

const suite = serviceSuite()
let token: string

async function seed(entries: object[]) {
  const seeded = await suite.signIn({ user: { email: 'dups@example.test', password: 'pw-dups-1' }, entries })
  token = seeded.token
  return seeded.ids
}
const q = (sel: string) => document.querySelector(sel) as HTMLElement | null
const groupKeys = () => [...document.querySelectorAll('[data-group]')].map((g) => g.getAttribute('data-group'))
const usedStorage = async () => ((await suite.service.call('GET', 'user', token)).body as { data: { used_storage: number } }).data.used_storage
const duplicateQueries = async () =>
  (await suite.service.harness.requests()).requests.filter((r) => r.method === 'GET' && r.path === '/api/client/v1/drive/duplicates').map((r) => Object.fromEntries(new URLSearchParams((r as unknown as { query: string }).query)))
const open = () => suite.mount(DuplicatesModal, { show: true })

describe('DuplicatesModal against the service', () => {
  it('purging two selected groups sends one batch; the copies are gone and the used storage drops by their size', async () => {
    await seed([
      { name: 'a1.bin', content: 'aaaa-content' },
      { name: 'a2.bin', content: 'aaaa-content' },
      { name: 'Other', children: [{ name: 'b1.txt', content: 'bb' }, { name: 'b2.txt', content: 'bb' }, { name: 'b3.txt', content: 'bb' }] },
      { name: 'lonely.txt', content: 'only one' },
    ])
    open()
    await until(() => groupKeys().length === 2, 'two groups')
    expect(q('[data-testid=duplicates-reclaimable]')!.textContent!.trim()).toBe('16 B reclaimable')
    const before = await usedStorage()
    await suite.service.harness.clearRequests()
    for (const key of groupKeys()) (q(`[data-select="${key}"]`) as HTMLInputElement).click()
    await settle(0)
    expect(q('[data-testid=duplicates-batch]')!.textContent).toContain('2 selected')
    ;(q('[data-batch=purge]') as HTMLElement).click()
    await until(() => !!q('[data-testid=duplicates-empty]'), 'the page to reload empty')
    const batches = (await suite.service.harness.requests()).requests.filter((r) => r.path === '/api/client/v1/drive/duplicates/batch')
    expect(batches).toHaveLength(1)
    // Purge removes every copy of both groups: 2 × 12 bytes and 3 × 2 bytes.
    expect(before - (await usedStorage())).toBe(30)
  })

  it('keeping the oldest removes the other copies; one copy deleted on its own goes to the trash', async () => {
    const ids = await seed([
      { name: 'old.txt', content: 'dup-dup' },
      { name: 'Folder', children: [{ name: 'newer.txt', content: 'dup-dup' }, { name: 'newest.txt', content: 'dup-dup' }] },
    ])
    open()
    await until(() => groupKeys().length === 1, 'the group')
    ;(q(`[data-entry="${ids['Folder/newest.txt']}"] [data-action=delete-one]`) as HTMLElement).click()
    await until(() => !q(`[data-entry="${ids['Folder/newest.txt']}"]`), 'the copy to leave the page')
    const trash = (await suite.service.call('GET', 'drive/trash', token)).body as { entries: { data: Array<{ id: number }> } }
    expect(trash.entries.data.map((e) => e.id)).toEqual([ids['Folder/newest.txt']])
    ;(q('[data-action=keep-oldest]') as HTMLElement).click()
    await until(() => !!q('[data-testid=duplicates-empty]'), 'the group to go')
    expect((await suite.service.call('GET', `drive/entries/${ids['old.txt']}`, token)).status).toBe(200)
    expect((await suite.service.call('GET', `drive/entries/${ids['Folder/newer.txt']}`, token)).status).toBe(404)
  })

  it('filters load page 1 with the right flags; "same name" turns "different names" off', async () => {
    await seed([
      { name: 'A', children: [{ name: 'x.txt', content: 'same' }] },
      { name: 'B', children: [{ name: 'x.txt', content: 'same' }] },
      { name: 'p.txt', content: 'pair' },
      { name: 'q.txt', content: 'pair' },
    ])
    open()
    await until(() => groupKeys().length === 1, 'the group with different names')
    ;(q('[data-filter=sameName]') as HTMLElement).click()
    await until(async () => (await duplicateQueries()).length === 2, 'the second load')
    const last = (await duplicateQueries())[1]
    expect(last).toMatchObject({ filter_diff_name: '0', filter_same_name: '1', filter_diff_folder: '0', page: '1', per_page: '10' })
    await until(() => q('[data-filter=diffName]')!.getAttribute('aria-pressed') === 'false', 'the other filter off')
    await until(() => groupKeys().length === 1, 'the same-name group')
  })

  it('pages with the footer only when there is more than one page; previous is disabled on page 1', async () => {
    await seed(Array.from({ length: 11 }, (_, i) => [{ name: `f${i}-a.txt`, content: `c${i}` }, { name: `f${i}-b.txt`, content: `c${i}` }]).flat())
    open()
    await until(() => groupKeys().length === 10, 'the first page')
    expect(q('[data-testid=duplicates-pager]')!.textContent).toContain('Page 1 of 2')
    expect((q('[data-testid=duplicates-prev]') as HTMLButtonElement).disabled).toBe(true)
    q('[data-testid=duplicates-next]')!.click()
    await until(() => groupKeys().length === 1, 'the second page')
    expect((q('[data-testid=duplicates-next]') as HTMLButtonElement).disabled).toBe(true)
  })

  it('a slow answer for the phase the user left is dropped', async () => {
    await seed([{ name: 'x1.txt', content: 'text twin' }, { name: 'x2.txt', content: 'text twin' }])
    await suite.service.harness.addFault({ method: 'GET', path: '/api/client/v1/drive/duplicates', latency_ms: 500, times: 1 })
    open()
    await settle(50)
    ;(q('[data-phase=thumbnail]') as HTMLElement).click()
    await until(() => !!q('[data-testid=duplicates-empty]'), 'the thumbnail phase, which has no pictures')
    await settle(700)
    expect(groupKeys()).toEqual([])
    expect(q('[data-testid=duplicates-empty]')).not.toBeNull()
  })
})

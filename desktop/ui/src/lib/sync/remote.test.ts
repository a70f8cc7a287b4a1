import { describe, expect, it } from 'vitest'
import type { DrivePort } from './ports'
import { fetchRemoteTree, readListing, unsafeNameReason } from './remote'
import type { DriveEntry } from './types'

const folder = (id: number, name: string): DriveEntry => ({ id, name, type: 'folder' })
const file = (id: number, name: string): DriveEntry => ({ id, name, type: 'text', extension: 'txt', size: 1 })

/** A drive of `width` folders of two pages each, counting listings in flight. */
function wideDrive(width: number, failing?: number) {
  let inFlight = 0
  let most = 0
  const drive: DrivePort = {
    async listPage(id, page) {
      inFlight++
      most = Math.max(most, inFlight)
      await new Promise((r) => setTimeout(r, 2))
      inFlight--
      if (id === failing && page === 2) throw new Error('page lost')
      if (id === null) return { folders: Array.from({ length: width }, (_, i) => folder(i + 1, `f${i}`)), files: [file(999, 'top.txt')], hasMore: false }
      return { folders: [], files: [file(Number(id) * 100 + page, `p${page}.txt`)], hasMore: page < 2 }
    },
    createFolder: async () => folder(0, ''),
    move: async () => [],
    update: async (id) => ({ id, name: '' }),
    trash: async () => {},
  }
  return { drive, most: () => most }
}

describe('the remote tree', () => {
  it('reads every page of every folder, a few folders at a time', async () => {
    const { drive, most } = wideDrive(12)
    const tree = await fetchRemoteTree(drive, null)
    expect(tree.complete).toBe(true)
    expect(tree.items).toHaveLength(12 + 1 + 24)
    expect(tree.items.map((i) => i.relPath)).toContain('f11/p2.txt')
    expect(most()).toBeGreaterThan(1)
    expect(most()).toBeLessThanOrEqual(6)
  })

  it('is incomplete when any page of any folder fails', async () => {
    const tree = await fetchRemoteTree(wideDrive(5, 3).drive, null)
    expect(tree.complete).toBe(false)
  })

  it('in selective mode keeps only the chosen top folders and no top files', async () => {
    const tree = await fetchRemoteTree(wideDrive(3).drive, null, { selectedFolderIds: new Set(['2']) })
    expect(tree.items.map((i) => i.relPath).sort()).toEqual(['f1', 'f1/p1.txt', 'f1/p2.txt'])
    expect([...tree.excludedRootFolderNames].sort()).toEqual(['f0', 'f2'])
  })

  it.each([
    ['..', 'reserved'],
    ['.', 'reserved'],
    ['', 'reserved'],
    ['a/b', 'separator'],
    ['a\\b', 'separator'],
    ['a\0b', 'separator'],
    [' lead', 'blank'],
    ['x'.repeat(256), 'tooLong'],
    ['é'.repeat(128), 'tooLong'],
    ['.korvantis_tmp_x', 'reserved'],
    ['ok name.txt', null],
    ['é'.repeat(127), null],
    ['€'.repeat(85), null],
    ['€'.repeat(86), 'tooLong'],
    ['😀'.repeat(63) + 'abc', null],
    ['😀'.repeat(64), 'tooLong'],
    ['x'.repeat(255), null],
  ])('the drive name %j → %s', (name, why) => {
    expect(unsafeNameReason(name)).toBe(why)
  })

  it('reads the listing forms the service gives', () => {
    const items = [folder(1, 'a'), file(2, 'b')]
    for (const answer of [{ folders: [items[0]], files: [items[1]] }, { data: items }, { entries: { data: items, current_page: 1, last_page: 2 } }, items]) {
      const r = readListing(answer)
      expect([r.folders.map((f) => f.id), r.files.map((f) => f.id)]).toEqual([[1], [2]])
    }
    expect(readListing({ entries: { data: [], current_page: 1, last_page: 2 } }).hasMore).toBe(true)
  })
})

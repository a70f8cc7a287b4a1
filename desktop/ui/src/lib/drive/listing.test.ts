import { describe, expect, it } from 'vitest'
import { appendUnseen, listingHasMore, listingCounts, normalizeListing } from './normalize'
import { hasId, selectAll, selectRange, selectSingle, toggle } from './selection'
import { chooseSort, sortFiles, sortFolders, sortRecent, storedSort } from './sort'

const folderRaw = { id: 1, name: 'Docs', type: 'folder', files_count: '2', folders_count: 1, capabilities: { can_edit: true }, folder_type: 'screenshots', created_at: 'c' }
const fileRaw = { id: 2, name: 'photo.JPG', type: 'image', mime: 'image/jpeg', url: 'https://x/u', share_url: 'abc', hash: 'h1', size: 10 }

describe('normalizeListing', () => {
  it('keeps every field in the folders/files form and derives the rest', () => {
    const { folders, files } = normalizeListing({ folders: [folderRaw], files: [fileRaw, { id: 3, name: 'x', extension: '..tar.gz' }] })
    expect(folders[0]).toMatchObject({ capabilities: { can_edit: true }, folder_type: 'screenshots', files_count: 2, items_count: 3, is_favorite: false })
    expect(files[0]).toMatchObject({ extension: 'JPG', thumbnail_url: 'https://x/u', preview_url: 'https://x/u', share_url: 'abc' })
    expect(files[1].extension).toBe('tar.gz')
  })

  it('keeps only the known fields in the entries form and makes share links absolute', () => {
    const lookup = (id: unknown) => String(id) === '2'
    const { folders, files } = normalizeListing({ entries: { data: [folderRaw, fileRaw, { name: 'no id' }, 'junk'] } }, lookup, (v) => `https://site/s/${v}`)
    expect(folders).toHaveLength(1)
    expect(folders[0]).not.toHaveProperty('capabilities')
    expect(folders[0]).not.toHaveProperty('folder_type')
    expect(folders[0]).toMatchObject({ parent_name: 'My Drive', items_count: 3 })
    expect(files).toHaveLength(1)
    expect(files[0]).toMatchObject({ is_favorite: true, has_thumbnail: false, thumbnail_url: 'https://x/u', slug: 'h1', share_url: 'https://site/s/abc', size: 10 })
    expect(files[0]).not.toHaveProperty('type')
  })

  it.each([
    ['nothing', null, 0],
    ['results', { results: [fileRaw] }, 1],
    ['entries as array', { entries: [fileRaw] }, 1],
    ['data', { data: [fileRaw] }, 1],
    ['a bare array', [fileRaw], 1],
    ['an unknown shape', { items: [fileRaw] }, 0],
  ])('reads %s', (_, data, count) => expect(normalizeListing(data).files).toHaveLength(count))

  it.each([
    [{ entries: { next_page_url: 'u' } }, false, true],
    [{ entries: { current_page: 1, last_page: 3 } }, false, true],
    [{ entries: { current_page: 3, last_page: 3 } }, false, false],
    [{ has_more: true }, false, true],
    [{ next_page_url: 'u' }, false, false],
    [{ next_page_url: 'u' }, true, true],
  ])('has more: %o (top-level next %s) → %s', (data, top, want) => expect(listingHasMore(data, top)).toBe(want))

  it.each([
    [{ entries: { total: 10000, per_page: 50, data: [] } }, 10000, 50],
    [{ entries: { total: '25', per_page: '5' } }, 25, 5],
    [{ entries: { total: -1, per_page: 0 } }, null, null],
    [{ entries: { data: [] } }, null, null],
    [{ folders: [], files: [], total: 9 }, null, null],
    [null, null, null],
  ])('counts of %o → total %s, per page %s', (data, total, perPage) => expect(listingCounts(data)).toEqual({ total, perPage }))

  it('appends a page without repeating ids given as text or number', () => {
    expect(appendUnseen([{ id: 1 }, { id: 2 }], [{ id: '2' }, { id: 3 }]).map((e) => e.id)).toEqual([1, 2, 3])
  })
})

describe('selection', () => {
  const list = [1, 2, 3, 4, 5]
  it('treats 5 and "5" as one entry', () => {
    const s = toggle(selectSingle(5), '6', true)
    expect(hasId(s.ids, '5')).toBe(true)
    expect(toggle(s, '5', true).ids.size).toBe(1)
  })
  it('removing the last id additively leaves nothing and no anchor', () => {
    expect(toggle(selectSingle(3), 3, true)).toEqual({ ids: new Set(), anchor: null })
  })
  it('ranges run both ways from the anchor', () => {
    expect([...selectRange(selectSingle(2), 4, list).ids]).toEqual([2, 3, 4])
    expect([...selectRange(selectSingle(4), 1, list).ids]).toEqual([1, 2, 3, 4])
    expect(selectRange(selectSingle(4), 1, list).anchor).toBe(4)
  })
  it('without an anchor in the list and nothing selected, selects the id alone', () => {
    expect(selectRange({ ids: new Set(), anchor: 99 }, 3, list)).toEqual({ ids: new Set([3]), anchor: 3 })
  })
  it('takes the first selected id as anchor when the anchor is gone, and adds when additive', () => {
    const s = selectRange({ ids: new Set([2, 9]), anchor: 9 }, 4, list, true)
    expect([...s.ids].sort()).toEqual([2, 3, 4, 9])
  })
  it('select all drops nulls', () => expect(selectAll([1, null, 2])).toEqual({ ids: new Set([1, 2]), anchor: 2 }))
})

describe('sort', () => {
  const f = (name: string, extra = {}) => ({ id: name, name, is_favorite: false, ...extra })
  const file = (name: string, extra = {}) => ({ id: name, name, size: 0, extension: '', is_favorite: false, ...extra })
  it('orders names naturally, ignoring case and accents', () => {
    expect(sortFolders([f('item10'), f('Item2'), f('élan'), f('alpha')], 'name', 'asc').map((x) => x.name)).toEqual(['alpha', 'élan', 'Item2', 'item10'])
  })
  it('applies the direction to the tie-break too', () => {
    const list = [file('b', { size: 1 }), file('a', { size: 1 }), file('c', { size: 5 })]
    expect(sortFiles(list, 'size', 'asc').map((x) => x.name)).toEqual(['a', 'b', 'c'])
    expect(sortFiles(list, 'size', 'desc').map((x) => x.name)).toEqual(['c', 'b', 'a'])
  })
  it('sorts folders by size, else items, else files count', () => {
    expect(sortFolders([f('x', { items_count: 9 }), f('y', { size: 3 }), f('z', { files_count: 5 })], 'size', 'asc').map((x) => x.name)).toEqual(['y', 'z', 'x'])
  })
  it('sorts extensions from the field or the name', () => {
    expect(sortFiles([file('a.TXT'), file('b', { extension: 'doc' }), file('c')], 'extension', 'asc').map((x) => x.name)).toEqual(['c', 'b', 'a.TXT'])
  })
  it('lists Recent newest first, ties by id', () => {
    expect(sortRecent([file('a', { id: 1, created_at: '2024' }), file('b', { id: 2, created_at: '2024' }), file('c', { id: 3, created_at: '2025' })]).map((x) => x.name)).toEqual(['c', 'b', 'a'])
  })
  it.each([
    [{ sortBy: 'created_at', sortDirection: 'asc' }, 'date', { sortBy: 'created_at', sortDirection: 'desc' }],
    [{ sortBy: 'name', sortDirection: 'asc' }, 'name', { sortBy: 'name', sortDirection: 'desc' }],
    [{ sortBy: 'name', sortDirection: 'asc' }, 'size', { sortBy: 'size', sortDirection: 'desc' }],
    [{ sortBy: 'size', sortDirection: 'desc' }, 'type', { sortBy: 'type', sortDirection: 'asc' }],
  ] as const)('choosing from %o the key %s gives %o', (from, key, want) => expect(chooseSort(from, key)).toEqual(want))
  it('reads a stored choice leniently', () => {
    expect(storedSort('bogus', 'desc')).toEqual({ sortBy: 'name', sortDirection: 'desc' })
    expect(storedSort('size', 'sideways')).toEqual({ sortBy: 'size', sortDirection: 'asc' })
  })
})

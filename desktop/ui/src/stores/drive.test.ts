import { createPinia, setActivePinia } from 'pinia'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '../api/client'
import { STORAGE_KEYS } from '../lib/storage'
import { configFor, startService, useConfig, type TestService } from '../testing/service'
import { useDriveStore } from './drive'

let service: TestService
let ids: Record<string, number>

beforeAll(async () => {
  service = await startService()
  useConfig(configFor(service.url))
  // The test DOM's XMLHttpRequest garbles DELETE bodies; the page's engines do not.
  api.defaults.adapter = 'fetch'
}, 30_000)

afterAll(async () => {
  await service?.close()
})

beforeEach(async () => {
  localStorage.clear()
  await service.harness.reset()
  const seeded = (await service.harness.seed({
    user: { email: 'drive@example.test', password: 'pw-drive-1' },
    entries: [
      { name: 'Alpha', children: [{ name: 'inner.txt', content: 'x' }] },
      { name: 'Beta', children: [{ name: 'b.txt', content: 'y' }] },
      { name: 'Camera Uploads', folder_type: 'camera_uploads', children: [] },
      { name: 'web imports', children: [] },
      { name: 'Many', generate: { count: 7, prefix: 'f-' } },
      { name: 'top.txt', content: 'top', favorite: true },
    ],
  })) as unknown as { token: string; ids: Record<string, number> }
  ids = seeded.ids
  localStorage.setItem(STORAGE_KEYS.token, seeded.token)
  await service.harness.clearRequests()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  return () => vi.restoreAllMocks()
})

function freshStore() {
  setActivePinia(createPinia())
  return useDriveStore()
}

const names = (list: Array<{ name: string }>) => list.map((e) => e.name).sort()
const log = async () => (await service.harness.requests()).requests

describe('drive store against the service', () => {
  it('lists the root without its system folders, caches it, and starts the next window from the cache', async () => {
    const drive = freshStore()
    await drive.fetchFolders(null)
    expect(names(drive.folders)).toEqual(['Alpha', 'Beta', 'Many'])
    expect(names(drive.files)).toEqual(['top.txt'])
    const next = freshStore()
    expect(names(next.folders)).toEqual(['Alpha', 'Beta', 'Many'])
    expect(next.sectionsLoaded.drive).toBe(true)
    // Back to My Drive with the root cached: shown at once, no indicator.
    const load = next.setSection('drive')
    expect(names(next.folders)).toEqual(['Alpha', 'Beta', 'Many'])
    expect(next.isLoading).toBe(false)
    await load
  })

  it('pages through a folder, appending without repeats, and a failing page keeps the view', async () => {
    await fetch(`${service.url}/__test/config`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ page_size: 3 }) })
    const drive = freshStore()
    await drive.selectFolder({ id: ids.Many, name: 'Many', is_favorite: false })
    expect(drive.files).toHaveLength(3)
    expect(drive.hasMorePages).toBe(true)
    expect(drive.breadcrumbs.map((c) => c.name)).toEqual(['My Drive', 'Many'])
    await drive.fetchNextPage()
    expect(drive.files).toHaveLength(6)
    await service.harness.addFault({ method: 'GET', path: '/api/client/v1/drive/entries', status: 500, times: 1 })
    await drive.fetchNextPage()
    expect(drive.files).toHaveLength(6)
    expect(drive.isLoadingMore).toBe(false)
    await drive.fetchNextPage()
    expect(new Set(drive.files.map((f) => f.id)).size).toBe(7)
    expect(drive.hasMorePages).toBe(false)
  })

  it('reads several pages at once, no further than the last, and shows them together', async () => {
    await fetch(`${service.url}/__test/config`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ page_size: 2 }) })
    const drive = freshStore()
    await drive.selectFolder({ id: ids.Many, name: 'Many', is_favorite: false })
    expect([drive.files.length, drive.pendingEntries, drive.pageSize]).toEqual([2, 5, 2])
    await service.harness.clearRequests()
    await drive.fetchNextPage(10)
    expect(new Set(drive.files.map((f) => f.id)).size).toBe(7)
    expect([drive.currentPage, drive.hasMorePages, drive.pendingEntries]).toEqual([4, false, 0])
    const pages = (await log()).filter((r) => r.path === '/api/client/v1/drive/entries').map((r) => new URLSearchParams(r.query).get('page'))
    expect(pages.sort()).toEqual(['2', '3', '4'])
  })

  it('keeps every page shown through a refresh, with what changed on them', async () => {
    await fetch(`${service.url}/__test/config`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ page_size: 3 }) })
    const drive = freshStore()
    await drive.selectFolder({ id: ids.Many, name: 'Many', is_favorite: false })
    await drive.fetchNextPage()
    expect(drive.files).toHaveLength(6)
    const gone = drive.files[4]
    await drive.deleteEntries([gone.id])
    await drive.refresh(false)
    expect(drive.files.map((f) => f.id)).not.toContain(gone.id)
    expect(drive.files).toHaveLength(6)
    expect(drive.currentPage).toBe(2)
    expect(drive.hasMorePages).toBe(false)
    // Paging on from there asks for the page after the last one shown.
    await drive.fetchNextPage()
    expect(new Set(drive.files.map((f) => f.id)).size).toBe(6)
  })

  it('never lets a slow answer for a folder the user left replace the open one', async () => {
    const drive = freshStore()
    await service.harness.addFault({ method: 'GET', path: '/api/client/v1/drive/entries', latency_ms: 400, times: 1 })
    const slow = drive.selectFolder({ id: ids.Alpha, name: 'Alpha', is_favorite: false })
    await new Promise((r) => setTimeout(r, 50))
    await drive.selectFolder({ id: ids.Beta, name: 'Beta', is_favorite: false })
    await slow
    expect(drive.currentFolder.name).toBe('Beta')
    expect(names(drive.files)).toEqual(['b.txt'])
    expect(drive.breadcrumbs.map((c) => c.name)).toEqual(['My Drive', 'Beta'])
    // The answer still filled Alpha's cache for the next visit.
    expect(names(drive.folderEntriesCache[String(ids.Alpha)].files)).toEqual(['inner.txt'])
  })

  it('leaves protected folders out of operations, and sends nothing when only they are left', async () => {
    const drive = freshStore()
    await drive.fetchFolders(null)
    const camera = { id: ids['Camera Uploads'], name: 'Camera Uploads', type: 'folder', folder_type: 'camera_uploads', is_favorite: false }
    drive.folders = [...drive.folders, camera]
    await service.harness.clearRequests()
    expect(await drive.deleteEntries([camera.id])).toBe(false)
    expect(await drive.moveEntries([camera.id], ids.Alpha)).toBe(false)
    expect((await log()).filter((r) => r.method !== 'GET')).toEqual([])
    expect(await drive.moveEntries([camera.id, String(ids.Beta)], ids.Alpha)).toBe(true)
    expect(names(drive.folders)).toEqual(['Alpha', 'Camera Uploads', 'Many'])
    const moved = await service.call('GET', `drive/entries?parent_id=${ids.Alpha}`, localStorage.getItem(STORAGE_KEYS.token))
    expect(names((moved.body as { folders: Array<{ name: string }> }).folders)).toEqual(['Beta'])
  })

  const listed = async (parent: number | null) => {
    const query = parent === null ? '' : `?parent_id=${parent}`
    const answer = await service.call('GET', `drive/entries${query}`, localStorage.getItem(STORAGE_KEYS.token))
    return names((answer.body as { files: Array<{ name: string }> }).files)
  }
  const fileId = async (parent: string, name: string) => {
    const answer = await service.call('GET', `drive/entries?parent_id=${ids[parent]}`, localStorage.getItem(STORAGE_KEYS.token))
    return (answer.body as { files: Array<{ id: number; name: string }> }).files.find((f) => f.name === name)!.id
  }

  it.each([
    // A drop on the open folder's node in the tree brings entries in from elsewhere.
    { what: 'from another folder into the open root', open: null, target: () => null, expected: ['inner.txt', 'top.txt'] },
    { what: 'within the open folder, its id sent as text', open: 'Alpha', target: () => String(ids.Alpha), expected: ['inner.txt'] },
    { what: 'within the open folder, its id as a number', open: 'Alpha', target: () => ids.Alpha, expected: ['inner.txt'] },
  ])('a move $what shows the moved entries at once', async ({ open, target, expected }) => {
    const drive = freshStore()
    const inner = await fileId('Alpha', 'inner.txt')
    if (open === null) await drive.fetchFolders(null)
    else await drive.selectFolder({ id: ids[open], name: open, is_favorite: false })
    drive.selectSingle(inner)
    expect(await drive.moveEntries([inner], target())).toBe(true)
    expect(names(drive.files)).toEqual(expected)
    expect(names(drive.driveFiles)).toEqual(expected)
    expect(drive.isLoading).toBe(false)
    expect(drive.selectedCount).toBe(0)
    // The folder cache holds the new listing, so a later visit agrees.
    expect(names(drive.folderEntriesCache[open === null ? 'root' : String(ids[open])].files)).toEqual(expected)
    expect(await listed(open === null ? null : ids[open])).toEqual(expected)
  })

  it('a move out of the open folder takes the entries out of the view and into the target', async () => {
    const drive = freshStore()
    await drive.selectFolder({ id: ids.Alpha, name: 'Alpha', is_favorite: false })
    await drive.selectFolder({ id: ids.Beta, name: 'Beta', is_favorite: false })
    await drive.selectFolder({ id: ids.Alpha, name: 'Alpha', is_favorite: false })
    const inner = drive.files[0].id
    expect(await drive.moveEntries([inner], ids.Beta)).toBe(true)
    expect(drive.files).toEqual([])
    expect(drive.folderEntriesCache[String(ids.Beta)]).toBeUndefined()
    await drive.selectFolder({ id: ids.Beta, name: 'Beta', is_favorite: false })
    expect(names(drive.files)).toEqual(['b.txt', 'inner.txt'])
  })

  it.each([
    ['both forms', { form: 'both', more: 'all' }],
    ['the two lists with has_more only', { form: 'lists', more: 'has_more' }],
    ['both forms with next_page_url only', { form: 'both', more: 'next_page_url' }],
    ['the paginated form with its page numbers only', { form: 'paginated', more: 'pages' }],
    ['the paginated form with next_page_url only', { form: 'paginated', more: 'next_page_url' }],
  ] as const)('pages through a folder sent as %s', async (_, listing) => {
    await service.harness.configure({ page_size: 3, listing })
    const drive = freshStore()
    await drive.selectFolder({ id: ids.Many, name: 'Many', is_favorite: false })
    for (let i = 0; i < 5 && drive.hasMorePages; i++) await drive.fetchNextPage()
    expect(drive.files).toHaveLength(7)
    expect(new Set(drive.files.map((f) => f.id)).size).toBe(7)
    expect(drive.hasMorePages).toBe(false)
  })

  it('counts entries dropped into a folder on its card at once', async () => {
    const drive = freshStore()
    await drive.fetchFolders(null)
    const before = drive.folders.find((f) => f.id === ids.Beta)!
    expect(before.items_count).toBe(1)
    const top = drive.files.find((f) => f.name === 'top.txt')!
    expect(await drive.moveEntries([top.id, ids.Alpha], ids.Beta)).toBe(true)
    const after = drive.folders.find((f) => f.id === ids.Beta)!
    expect([after.items_count, after.files_count, after.folders_count]).toEqual([3, 2, 1])
  })

  it('marks the entries of the favourites answer as favourites when it sends no flag', async () => {
    await service.harness.configure({ listing: { favorite_flag: false } })
    const drive = freshStore()
    await drive.fetchFavorites(false)
    expect(drive.favoriteFiles.map((f) => [f.name, f.is_favorite])).toEqual([['top.txt', true]])
  })

  it('keeps what the service said when a move or a new folder is refused', async () => {
    const drive = freshStore()
    await drive.fetchFolders(null)
    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/move', status: 422, body: { message: 'Cannot move a folder into itself.' }, times: 1 })
    expect(await drive.moveEntries([ids.Alpha], ids.Alpha)).toBe(false)
    expect(drive.operationError).toBe('Cannot move a folder into itself.')
    expect(await drive.moveEntries([ids.Beta], ids.Alpha)).toBe(true)
    expect(drive.operationError).toBe('')
  })

  it('rolls a refused favourite back everywhere, stored copies included', async () => {
    const drive = freshStore()
    await drive.fetchFolders(null)
    await drive.fetchFavorites(false)
    const storedBefore = localStorage.getItem('korvantis_cached_favorite_entries')
    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/favorite', status: 500, times: 1 })
    await drive.toggleFavorite(ids.Alpha)
    expect(drive.isFavorite(ids.Alpha)).toBe(false)
    expect(drive.folders.find((f) => f.id === ids.Alpha)?.is_favorite).toBe(false)
    expect(drive.favoriteFolders.some((f) => f.id === ids.Alpha)).toBe(false)
    expect(localStorage.getItem('korvantis_cached_favorite_entries')).toBe(storedBefore)
    await drive.toggleFavorite(ids.Alpha)
    expect(drive.favoriteFolders[0].name).toBe('Alpha')
    const favs = await service.call('GET', 'drive/favorites', localStorage.getItem(STORAGE_KEYS.token))
    expect(names((favs.body as { folders: Array<{ name: string }> }).folders)).toEqual(['Alpha'])
  })

  it('trashes, restores and renames through the service', async () => {
    const drive = freshStore()
    await drive.fetchFolders(null)
    const top = drive.files.find((f) => f.name === 'top.txt')!
    expect(await drive.batchRename([{ id: top.id, name: 'renamed.txt' }])).toBe(true)
    expect(names(drive.files)).toEqual(['renamed.txt'])
    expect(await drive.deleteEntry(top.id)).toBe(true)
    expect(drive.files).toEqual([])
    await drive.setSection('trash')
    expect(names(drive.files)).toEqual(['renamed.txt'])
    expect(drive.files[0].trashed).toBe(true)
    expect(await drive.restoreEntries([top.id])).toBe(true)
    expect(drive.files).toEqual([])
    await drive.setSection('drive')
    expect(names(drive.files)).toEqual(['renamed.txt'])
  })

  it('keeps working when local storage refuses writes', async () => {
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    const drive = freshStore()
    await drive.fetchFolders(null)
    await drive.toggleFavorite(ids.Beta)
    expect(names(drive.folders)).toEqual(['Alpha', 'Beta', 'Many'])
    expect(drive.isFavorite(ids.Beta)).toBe(true)
    setItem.mockRestore()
  })
})

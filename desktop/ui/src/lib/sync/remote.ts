// The remote tree: every page of every folder, each name checked before it
// can become a local path.

import { entryDisplayName } from '../drive/helpers'
import { gate } from './context'
import { isRemoteFolder, nameTooLong } from './planner'
import type { DrivePort } from './ports'
import { TEMP_PREFIX } from './scan'
import type { DriveEntry, Id, RemoteTreeItem } from './types'

// Listing requests in flight at once, over all folders and pages.
const LISTINGS_IN_FLIGHT = 6

/** Why a drive name cannot be a local file name, or null when it can. */
export function unsafeNameReason(name: string): string | null {
  if (name === '' || name === '.' || name === '..') return 'reserved'
  if (/[/\\\0]/.test(name)) return 'separator'
  if (name.trim() !== name) return 'blank'
  if (nameTooLong(name)) return 'tooLong'
  if (name.startsWith(TEMP_PREFIX)) return 'reserved'
  return null
}

export interface RemoteTree {
  items: RemoteTreeItem[]
  /** False when any folder's listing failed: nothing may then be taken as deleted. */
  complete: boolean
  /** Entries whose names were refused, by their parent's path and raw name. */
  refused: { path: string; name: string; why: string }[]
  excludedRootFolderNames: Set<string>
}

export interface ListOptions {
  /** Selective mode at the top of the drive: the ids (as text) of the folders kept. */
  selectedFolderIds?: ReadonlySet<string>
  logPrefix?: string
  /** Called after each answer, for the pass's watchdog. */
  onProgress?: () => void
}

export async function fetchRemoteTree(drive: DrivePort, rootId: Id | null, options: ListOptions = {}): Promise<RemoteTree> {
  const tree: RemoteTree = { items: [], complete: true, refused: [], excludedRootFolderNames: new Set() }
  const selective = options.selectedFolderIds
  const prefix = options.logPrefix ?? '[SyncEngine] Failed to fetch folder tree for parent '

  // A few folders are listed at once: a pass over many folders is then not
  // one round trip after another.
  const inFlight = gate(LISTINGS_IN_FLIGHT)
  const slot = <T>(request: () => Promise<T>): Promise<T> =>
    inFlight(async () => {
      const answer = await request()
      options.onProgress?.()
      return answer
    })

  async function walk(folderId: Id | null, path: string): Promise<void> {
    const folders: DriveEntry[] = []
    const files: DriveEntry[] = []
    const take = (page: { folders: DriveEntry[]; files: DriveEntry[] }) => {
      for (const f of page.folders) folders.push(f)
      for (const f of page.files) files.push(f)
    }
    try {
      const first = await slot(() => drive.listPage(folderId, 1))
      take(first)
      if (first.hasMore && first.lastPage && first.lastPage > 1) {
        // The answer told how many pages there are: the rest are asked for
        // together instead of one after another.
        const rest = await Promise.all(
          Array.from({ length: first.lastPage - 1 }, (_, i) => slot(() => drive.listPage(folderId, i + 2))),
        )
        for (const answer of rest) take(answer)
        // A folder that grew while it was read has pages past the count: read on.
        for (let page = first.lastPage, last = rest[rest.length - 1]; last.hasMore; ) {
          last = await slot(() => drive.listPage(folderId, ++page))
          take(last)
        }
      } else {
        for (let page = 2, more = first.hasMore; more; page++) {
          const answer = await slot(() => drive.listPage(folderId, page))
          take(answer)
          more = answer.hasMore
        }
      }
    } catch (error) {
      console.error(prefix + String(folderId) + ':', error)
      tree.complete = false
      return
    }
    const top = path === ''
    const pending: Promise<void>[] = []
    for (const folder of folders) {
      if (top && selective && !selective.has(String(folder.id))) {
        tree.excludedRootFolderNames.add(String(folder.name ?? '').toLowerCase())
        continue
      }
      const name = String(folder.name ?? '')
      const why = unsafeNameReason(name)
      if (why) {
        tree.refused.push({ path, name, why })
        continue
      }
      const rel = top ? name : `${path}/${name}`
      tree.items.push({ entry: folder, relPath: rel })
      if (folder.id !== undefined && folder.id !== null) pending.push(walk(folder.id, rel))
    }
    // Files at the top of the drive are not synced in selective mode.
    for (const file of top && selective ? [] : files) {
      const name = entryDisplayName(file)
      const why = unsafeNameReason(name)
      if (why) {
        tree.refused.push({ path, name, why })
        continue
      }
      tree.items.push({ entry: file, relPath: top ? name : `${path}/${name}` })
    }
    await Promise.all(pending)
  }

  await walk(rootId, '')
  return tree
}

/** Reads a listing answer in any of the forms the service gives. */
export function readListing(answer: unknown): { folders: DriveEntry[]; files: DriveEntry[]; hasMore: boolean; lastPage?: number } {
  const a = (answer ?? {}) as Record<string, unknown>
  const entries = a.entries as Record<string, unknown> | undefined
  let hasMore = a.has_more === true || (typeof a.next_page_url === 'string' && a.next_page_url !== '')
  let lastPage: number | undefined
  if (entries && typeof entries.current_page === 'number' && typeof entries.last_page === 'number') {
    hasMore = entries.current_page < entries.last_page
    lastPage = entries.last_page
  }
  if (typeof a.last_page === 'number' && typeof a.current_page === 'number') lastPage = a.last_page
  const paging = lastPage !== undefined ? { lastPage } : {}
  if (Array.isArray(a.folders) || Array.isArray(a.files)) {
    return { folders: (a.folders as DriveEntry[]) ?? [], files: (a.files as DriveEntry[]) ?? [], hasMore, ...paging }
  }
  const list = Array.isArray(a.data) ? a.data : entries && Array.isArray(entries.data) ? entries.data : Array.isArray(answer) ? answer : []
  const items = list as DriveEntry[]
  return { folders: items.filter((e) => e.type === 'folder'), files: items.filter((e) => e.type !== 'folder'), hasMore, ...paging }
}

export { isRemoteFolder }

// The local scan: every file and folder under a root that the ignore rules
// let through, and the paths that could not be read.

import { isIgnored, normalizeRelativePath, trimTrailingSlashes } from './manifest'
import type { FsEntry, SyncFs } from './ports'
import type { LocalScanItem, ScanResult } from './types'

/** Name prefix of downloads in flight; such files are the engine's own and never synced. */
export const TEMP_PREFIX = '.korvantis_tmp_'

export interface ScanOptions {
  /** Called with the relative path of each leftover temporary file met on the way. */
  onTempFile?(relativePath: string, absolutePath: string): void
  /** Called with the relative path ("" for the root) and the error of each folder that could not be listed. */
  onUnreadable?(relativePath: string, error: unknown): void
  /** Called after each folder, for the pass's watchdog. */
  onProgress?(): void
  now?: () => number
}

// Status requests of one folder are sent together, a few at a time, so the
// exchange with the core is not one round trip after another.
const STAT_WINDOW = 32

/**
 * Walks `root` (or root/prefix) depth first, each folder before its contents.
 * A folder that cannot be listed and an entry whose status cannot be read are
 * reported as unknown, never as absent. Symbolic links are not followed: a
 * link may lead outside the root (or back into it), and what lies there is
 * not the user's synced folder; a link is reported as unknown so that nothing
 * at its path is decided either way.
 */
export async function scanDirectory(
  root: string,
  userPatterns: readonly string[] = [],
  fs: SyncFs,
  prefix = '',
  options: ScanOptions = {},
): Promise<ScanResult> {
  const now = options.now ?? Date.now
  const base = trimTrailingSlashes(root)
  const result: ScanResult = { items: [], unknown: [], patterns: userPatterns }

  // Keys are the composed (NFC) form of the path, as the drive keeps names;
  // each item keeps the name it really has on disk in its absolute path.
  async function walk(relPrefix: string, keyPrefix: string, depth: number): Promise<void> {
    const folder = relPrefix ? `${base}/${relPrefix}` : base
    let listed: FsEntry[]
    try {
      listed = await fs.readDir(folder)
    } catch (error) {
      console.warn('[FileWatcher] Unable to read directory: ' + folder, error)
      result.unknown.push(keyPrefix)
      options.onUnreadable?.(keyPrefix, error)
      return
    }
    options.onProgress?.()
    // Items in listing order, with the path on disk each folder is entered by.
    // Most listings carry each entry's status: those items are made at once,
    // and only the others wait for a status call.
    const items: (LocalScanItem | null)[] = []
    const rels: string[] = []
    const unstated: { at: number; key: string; abs: string }[] = []
    const byKey = new Map<string, number>()
    for (const entry of listed) {
      if (!entry.name) continue
      const name = entry.name.normalize('NFC')
      const key = keyPrefix ? `${keyPrefix}/${name}` : name
      if (entry.name.startsWith(TEMP_PREFIX)) {
        if (!entry.isDirectory) options.onTempFile?.(key, `${folder}/${entry.name}`)
        continue
      }
      if (isIgnored(key, userPatterns)) continue
      // Two names of one folder that are one name once composed cannot both be synced under it.
      const twin = byKey.get(key)
      if (twin !== undefined) {
        if (twin >= 0) {
          ;(result.clashes ??= []).push(key)
          items[twin] = null
        }
        byKey.set(key, -1)
        continue
      }
      if (entry.isSymlink) {
        result.unknown.push(key)
        byKey.set(key, -1)
        continue
      }
      const abs = `${folder}/${entry.name}`
      byKey.set(key, items.length)
      rels.push(relPrefix ? `${relPrefix}/${entry.name}` : entry.name)
      // The key is the names as they are: a backslash or an end blank in a name is the
      // name's own (and holds it back), never a separator nor trimmed away.
      if (typeof entry.size === 'number' && typeof entry.mtime === 'number') {
        items.push(itemOf(abs, key, entry.isDirectory, entry.size, entry.mtime, entry))
      } else {
        unstated.push({ at: items.length, key, abs })
        items.push(null)
      }
    }
    for (let i = 0; i < unstated.length; i += STAT_WINDOW) {
      await Promise.all(
        unstated.slice(i, i + STAT_WINDOW).map(async ({ at, key, abs }) => {
          if (byKey.get(key) !== at) return // a name clash, reported above
          try {
            const st = await fs.lstat(abs)
            if (st.isSymlink) result.unknown.push(key)
            else items[at] = itemOf(abs, key, st.isDirectory, st.size || 0, st.mtime ?? now(), st)
          } catch {
            // Gone between listing and status, or unreadable: not known either way.
            result.unknown.push(key)
          }
        }),
      )
    }
    for (let i = 0; i < items.length; i++) {
      const item = items[i]
      if (!item) continue
      result.items.push(item)
      // Depth is bounded as a last guard; links are not entered, so a cycle cannot form.
      if (item.isFolder && depth < 256) await walk(rels[i], item.relativePath, depth + 1)
    }
  }

  const start = normalizeRelativePath(prefix)
  await walk(start, start.normalize('NFC'), 0)
  return result
}

function itemOf(
  absolutePath: string,
  relativePath: string,
  isFolder: boolean,
  size: number,
  mtime: number,
  from: { mtimeNs?: string; ctimeNs?: string; ino?: string; badge?: string },
): LocalScanItem {
  const item: LocalScanItem = { absolutePath, relativePath, isFolder, size: isFolder ? 0 : size, mtime }
  if (from.mtimeNs) item.mtimeNs = from.mtimeNs
  if (from.ctimeNs) item.ctimeNs = from.ctimeNs
  if (from.ino) item.ino = from.ino
  if (from.badge !== undefined) item.badge = from.badge
  return item
}

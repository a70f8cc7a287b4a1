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
  const result: ScanResult = { items: [], unknown: [] }

  async function walk(relPrefix: string, depth: number): Promise<void> {
    const folder = relPrefix ? `${base}/${relPrefix}` : base
    let listed: FsEntry[]
    try {
      listed = await fs.readDir(folder)
    } catch (error) {
      console.warn('[FileWatcher] Unable to read directory: ' + folder, error)
      result.unknown.push(normalizeRelativePath(relPrefix))
      options.onUnreadable?.(normalizeRelativePath(relPrefix), error)
      return
    }
    const wanted: { entry: FsEntry; rel: string; abs: string }[] = []
    for (const entry of listed) {
      if (!entry.name) continue
      const rel = relPrefix ? `${relPrefix}/${entry.name}` : entry.name
      const abs = `${folder}/${entry.name}`
      if (entry.name.startsWith(TEMP_PREFIX)) {
        if (!entry.isDirectory) options.onTempFile?.(normalizeRelativePath(rel), abs)
        continue
      }
      if (isIgnored(rel, userPatterns)) continue
      if (entry.isSymlink) {
        result.unknown.push(normalizeRelativePath(rel))
        continue
      }
      wanted.push({ entry, rel, abs })
    }
    const items: (LocalScanItem | null)[] = new Array(wanted.length)
    for (let i = 0; i < wanted.length; i += STAT_WINDOW) {
      await Promise.all(
        wanted.slice(i, i + STAT_WINDOW).map(async ({ entry, rel, abs }, j) => {
          if (typeof entry.size === 'number' && typeof entry.mtime === 'number') {
            // The listing told the entry's status already.
            items[i + j] = {
              absolutePath: abs,
              relativePath: normalizeRelativePath(rel),
              isFolder: entry.isDirectory,
              size: entry.isDirectory ? 0 : entry.size,
              mtime: entry.mtime,
            }
            return
          }
          try {
            const st = await fs.lstat(abs)
            if (st.isSymlink) {
              items[i + j] = null
              result.unknown.push(normalizeRelativePath(rel))
              return
            }
            items[i + j] = {
              absolutePath: abs,
              relativePath: normalizeRelativePath(rel),
              isFolder: st.isDirectory,
              size: st.isDirectory ? 0 : st.size || 0,
              mtime: st.mtime ?? now(),
            }
          } catch {
            // Gone between listing and status, or unreadable: not known either way.
            items[i + j] = null
            result.unknown.push(normalizeRelativePath(rel))
          }
        }),
      )
    }
    for (let i = 0; i < items.length; i++) {
      const item = items[i]
      if (!item) continue
      result.items.push(item)
      // Depth is bounded as a last guard; links are not entered, so a cycle cannot form.
      if (item.isFolder && depth < 256) await walk(wanted[i].rel, depth + 1)
    }
  }

  await walk(normalizeRelativePath(prefix), 0)
  return result
}

// In-memory ports of the sync engine, for tests of its rules without a
// service or a folder.

import type { SyncEnginePorts } from '../lib/sync/engine'
import type { DrivePort, FsStat, SyncFs, TransferPort } from '../lib/sync/ports'

export function memoryFs(files: Record<string, string> = {}): SyncFs & { files: Map<string, string> } {
  const map = new Map(Object.entries(files))
  const dirs = new Set<string>()
  const stat = async (path: string): Promise<FsStat> => {
    if (map.has(path)) return { isFile: true, isDirectory: false, isSymlink: false, size: map.get(path)!.length, mtime: 1000 }
    if (dirs.has(path) || [...map.keys()].some((k) => k.startsWith(path + '/'))) return { isFile: false, isDirectory: true, isSymlink: false, size: 0, mtime: 1000 }
    throw new Error('ENOENT: ' + path)
  }
  return {
    files: map,
    async readDir(path) {
      const names = new Set<string>()
      for (const k of [...map.keys(), ...dirs]) if (k.startsWith(path + '/')) names.add(k.slice(path.length + 1).split('/')[0])
      return [...names].map((name) => {
        const full = `${path}/${name}`
        const file = map.has(full)
        return { name, isFile: file, isDirectory: !file, isSymlink: false }
      })
    },
    stat,
    lstat: stat,
    mkdir: async (p) => void dirs.add(p),
    remove: async (p) => void (map.delete(p) || dirs.delete(p)),
    trash: async (p) => {
      for (const k of [...map.keys()]) if (k === p || k.startsWith(p + '/')) map.delete(k)
      for (const d of [...dirs]) if (d === p || d.startsWith(p + '/')) dirs.delete(d)
    },
    hash: async (p) => {
      const bytes = new TextEncoder().encode(map.get(p) ?? '')
      return Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', bytes)), (b) => b.toString(16).padStart(2, '0')).join('')
    },
    rename: async (a, b) => {
      map.set(b, map.get(a)!)
      map.delete(a)
    },
    readText: async (p) => map.get(p) ?? Promise.reject(new Error('ENOENT')),
    writeText: async (p, t) => void map.set(p, t),
    readBytes: async (p) => new TextEncoder().encode(map.get(p) ?? ''),
    writeBytes: async (p, d) => void map.set(p, new TextDecoder().decode(d)),
  }
}

export const emptyDrive: DrivePort = {
  listPage: async () => ({ folders: [], files: [], hasMore: false }),
  createFolder: async (name, parentId) => ({ id: 1, name, type: 'folder', parent_id: parentId }),
  move: async () => [],
  update: async (id, c) => ({ id, name: c.name ?? '' }),
  trash: async () => {},
}

export function memoryPorts(overrides: Partial<SyncEnginePorts> = {}): SyncEnginePorts {
  const fs = memoryFs()
  const transfers: TransferPort = {
    upload: async (r) => ({ id: 7, name: r.name, updated_at: 'u' }),
    download: async (_e, path) => {
      await fs.writeText(path, 'x')
      return 1
    },
  }
  return {
    fs,
    drive: emptyDrive,
    transfers,
    native: { setSyncBadge: async () => {}, registerSyncRoot: async () => {}, unregisterSyncRoot: async () => {} },
    accountId: () => 'memory',
    ...overrides,
  }
}

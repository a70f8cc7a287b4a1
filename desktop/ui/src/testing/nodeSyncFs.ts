// The sync engine's file-system port over Node's, for tests and benchmarks
// that run the engine on a real folder.

import { promises as fsp } from 'node:fs'
import type { FsStat, SyncFs } from '../lib/sync/ports'

function statOf(st: import('node:fs').Stats): FsStat {
  return {
    isDirectory: st.isDirectory(),
    isFile: st.isFile(),
    isSymlink: st.isSymbolicLink(),
    size: st.size,
    mtime: Math.floor(st.mtimeMs),
  }
}

export function nodeSyncFs(): SyncFs {
  return {
    async readDir(path) {
      // As the shell's listing with status: each entry's own size and time.
      const entries = await fsp.readdir(path, { withFileTypes: true })
      return Promise.all(
        entries.map(async (e) => {
          const base = { name: e.name, isDirectory: e.isDirectory(), isFile: e.isFile(), isSymlink: e.isSymbolicLink() }
          try {
            const st = await fsp.lstat(`${path}/${e.name}`)
            return { ...base, size: st.size, mtime: Math.floor(st.mtimeMs) }
          } catch {
            return base
          }
        }),
      )
    },
    stat: async (path) => statOf(await fsp.stat(path)),
    lstat: async (path) => statOf(await fsp.lstat(path)),
    mkdir: async (path) => void (await fsp.mkdir(path, { recursive: true })),
    async remove(path) {
      const st = await fsp.lstat(path)
      if (st.isDirectory()) await fsp.rmdir(path)
      else await fsp.unlink(path)
    },
    rename: (from, to) => fsp.rename(from, to),
    readText: (path) => fsp.readFile(path, 'utf8'),
    writeText: (path, text) => fsp.writeFile(path, text),
    readBytes: async (path) => new Uint8Array(await fsp.readFile(path)),
    writeBytes: (path, data) => fsp.writeFile(path, data),
  }
}

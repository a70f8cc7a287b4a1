// The sync engine's file-system port over Node's, for tests and benchmarks
// that run the engine on a real folder. The user's trash is a folder given
// by the caller (the real program's is the desktop's trash).

import { createHash } from 'node:crypto'
import { createReadStream, existsSync, lstatSync, mkdirSync, promises as fsp } from 'node:fs'
import { basename, join } from 'node:path'
import type { FsEntry, FsStat, SyncFs } from '../lib/sync/ports'

const exact = (ns: bigint) => `${ns / 1_000_000_000n}.${String(ns % 1_000_000_000n).padStart(9, '0')}`

function statOf(st: import('node:fs').BigIntStats): FsStat {
  return {
    isDirectory: st.isDirectory(),
    isFile: st.isFile(),
    isSymlink: st.isSymbolicLink(),
    size: Number(st.size),
    mtime: Number(st.mtimeMs),
    mtimeNs: exact(st.mtimeNs),
    ctimeNs: exact(st.ctimeNs),
    ino: String(st.ino),
  }
}

export interface NodeSyncFsOptions {
  /** Where trashed items go; without one, trashing fails (nothing is removed). */
  trashDir?: string
}

export function nodeSyncFs(options: NodeSyncFsOptions = {}): SyncFs {
  const hash = (path: string) =>
    new Promise<string>((resolve, reject) => {
      const h = createHash('sha256')
      createReadStream(path)
        .on('data', (d) => h.update(d))
        .on('error', reject)
        .on('end', () => resolve(h.digest('hex')))
    })
  return {
    async readDir(path) {
      // As the shell's listing with status: each entry's own size and times.
      // (One status call after another, as the shell makes them: a promise per entry cost more than the calls.)
      // Each entry made once, its status added in place (no copy per entry).
      const entries = await fsp.readdir(path, { withFileTypes: true })
      const out: FsEntry[] = new Array(entries.length)
      for (let i = 0; i < entries.length; i++) {
        const e = entries[i]
        const entry: FsEntry = { name: e.name, isDirectory: e.isDirectory(), isFile: e.isFile(), isSymlink: e.isSymbolicLink() }
        try {
          const st = lstatSync(`${path}/${e.name}`, { bigint: true })
          entry.size = Number(st.size)
          entry.mtime = Number(st.mtimeMs)
          entry.mtimeNs = exact(st.mtimeNs)
          entry.ctimeNs = exact(st.ctimeNs)
          entry.ino = String(st.ino)
        } catch {
          // listed without a status: the scan asks for it on its own
        }
        out[i] = entry
      }
      return out
    },
    stat: async (path) => statOf(await fsp.stat(path, { bigint: true })),
    lstat: async (path) => statOf(await fsp.lstat(path, { bigint: true })),
    mkdir: async (path) => void (await fsp.mkdir(path, { recursive: true })),
    async remove(path) {
      const st = await fsp.lstat(path)
      if (st.isDirectory()) await fsp.rmdir(path)
      else await fsp.unlink(path)
    },
    async trash(path) {
      if (!options.trashDir) throw new Error('The trash is not available')
      await fsp.lstat(path)
      mkdirSync(options.trashDir, { recursive: true })
      let target = join(options.trashDir, basename(path))
      for (let n = 2; existsSync(target); n++) target = join(options.trashDir, `${basename(path)}.${n}`)
      await fsp.rename(path, target)
    },
    hash,
    // As the core's: the status the file kept from before its first byte to after its last.
    async hashWithStatus(path) {
      const before = await fsp.stat(path, { bigint: true })
      const sum = await hash(path)
      const after = await fsp.stat(path, { bigint: true })
      if (after.size !== before.size || after.mtimeNs !== before.mtimeNs) throw new Error('Failed to read file for checksum: the file changed while it was read')
      return { hash: sum, size: Number(after.size), mtime: Number(after.mtimeMs) }
    },
    rename: (from, to) => fsp.rename(from, to),
    readText: (path) => fsp.readFile(path, 'utf8'),
    writeText: (path, text) => fsp.writeFile(path, text),
    readBytes: async (path) => new Uint8Array(await fsp.readFile(path)),
    writeBytes: (path, data) => fsp.writeFile(path, data),
  }
}

// Test-only answers of the core's file commands and the shell's file access,
// backed by the real file system of the test process.

import { createHash } from 'node:crypto'
import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, readSync, renameSync, rmSync, statSync, writeSync } from 'node:fs'
import type { BridgeAnswer } from './bridgeDouble'
import { decodeBase64 } from '../core/bridge'

const handles = new Map<number, number>()
let nextRid = 1

function readChunk(path: string, offset: number, size: number): Uint8Array {
  const fd = openSync(path, 'r')
  try {
    const buffer = Buffer.alloc(size)
    const n = readSync(fd, buffer, 0, size, offset)
    return new Uint8Array(buffer.subarray(0, n))
  } finally {
    closeSync(fd)
  }
}

export function fileAnswers(overrides: Record<string, BridgeAnswer> = {}): Record<string, BridgeAnswer> {
  return {
    read_file_chunk: (a) => readChunk(String(a.path), Number(a.offset), Number(a.size)),
    compute_file_checksum: (a) => createHash('sha256').update(readFileSync(String(a.path))).digest('hex'),
    'fs.stat': (a) => {
      const s = statSync(String(a.path))
      return { isFile: s.isFile(), isDirectory: s.isDirectory(), isSymlink: false, size: s.size, mtime: Math.floor(s.mtimeMs) }
    },
    'fs.read_file': (a) => new Uint8Array(readFileSync(String(a.path))),
    'fs.read_dir': (a) =>
      readdirSync(String(a.path), { withFileTypes: true }).map((d) => ({ name: d.name, isDirectory: d.isDirectory(), isFile: d.isFile(), isSymlink: d.isSymbolicLink() })),
    'fs.mkdir': (a) => {
      mkdirSync(String(a.path), { recursive: !!(a.options as { recursive?: boolean } | undefined)?.recursive || a.recursive === true })
      return null
    },
    'fs.exists': (a) => {
      try {
        statSync(String(a.path))
        return true
      } catch {
        return false
      }
    },
    'fs.open': (a) => {
      const o = (a.options ?? {}) as { createNew?: boolean; truncate?: boolean }
      const fd = openSync(String(a.path), o.createNew ? 'wx' : 'w', 0o600)
      handles.set(nextRid, fd)
      return nextRid++
    },
    'fs.write': (a) => {
      const bytes = decodeBase64((a.data as { $bytes: string }).$bytes)
      return writeSync(handles.get(Number(a.rid))!, bytes)
    },
    'resources.close': (a) => {
      const fd = handles.get(Number(a.rid))
      if (fd !== undefined) closeSync(fd)
      handles.delete(Number(a.rid))
      return null
    },
    'fs.rename': (a) => {
      renameSync(String(a.oldPath), String(a.newPath))
      return null
    },
    'fs.remove': (a) => {
      rmSync(String(a.path), { force: true, recursive: !!(a.options as { recursive?: boolean } | undefined)?.recursive })
      return null
    },
    ...overrides,
  }
}

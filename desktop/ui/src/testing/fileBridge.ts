// Test-only answers of the core's file commands, the shell's file access and
// the core's transfers, backed by the real file system and network of the
// test process.

import { createHash } from 'node:crypto'
import { closeSync, mkdirSync, openSync, readdirSync, readFileSync, readSync, renameSync, rmSync, statSync, writeSync } from 'node:fs'
import { request as httpRequest, type IncomingMessage } from 'node:http'
import type { BridgeAnswer } from './bridgeDouble'
import { decodeBase64, emitLocal } from '../core/bridge'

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

const transfers = new Map<string, AbortController>()

/** One request of the stand-in transfers; the answer with its body unread. */
function send(method: string, url: string, headers: Record<string, string>, body: Uint8Array | null, signal: AbortSignal): Promise<IncomingMessage> {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers: { ...headers, ...(body ? { 'Content-Length': String(body.length) } : {}) }, signal }, resolve)
    req.on('error', reject)
    req.end(body ?? undefined)
  })
}

async function collect(answer: IncomingMessage, each?: (piece: Buffer) => void): Promise<string> {
  const kept: Buffer[] = []
  for await (const piece of answer) {
    if (each) each(piece as Buffer)
    else kept.push(piece as Buffer)
  }
  return Buffer.concat(kept).toString('utf8')
}

function mtimeOf(path: string): { size: number; mtime: number } {
  const s = statSync(path)
  return { size: s.size, mtime: Math.floor(s.mtimeMs) }
}

/**
 * The core's transfer facility as the page meets it: the same answers for the
 * same outcomes, progress as events when asked, cancellation by id.
 */
async function transfer(op: 'put' | 'get', a: Record<string, unknown>): Promise<unknown> {
  const id = String(a.id)
  const controller = new AbortController()
  transfers.set(id, controller)
  // Only a transfer that asks for progress hears it, as from the core.
  const progress = (bytes: number) => a.progress === true && emitLocal('transfer-progress', { id, bytes })
  try {
    const headers = (a.headers ?? {}) as Record<string, string>
    if (op === 'put') {
      const path = String(a.path)
      const expected = a.expected as { size: number; mtime: number } | null
      const differs = () => {
        const now = mtimeOf(path)
        return !!expected && (now.size !== expected.size || now.mtime !== expected.mtime)
      }
      if (differs()) return { failure: 'changed', message: 'the file was modified' }
      const bytes = readChunk(path, Number(a.offset), Number(a.size))
      if (bytes.length !== Number(a.size)) return { failure: 'changed', message: 'the file ended before its range was read' }
      const answer = await send('PUT', String(a.url), headers, bytes, controller.signal)
      const body = await collect(answer)
      progress(bytes.length)
      if (differs()) return { failure: 'changed', message: 'the file was modified' }
      const ok = answer.statusCode! >= 200 && answer.statusCode! < 300
      return { status: answer.statusCode, headers: { etag: String(answer.headers.etag ?? '') }, bytes: bytes.length, ...(ok ? {} : { body }) }
    }
    const fd = handles.get(Number(a.rid))
    if (fd === undefined) throw 'Unknown file handle'
    const answer = await send('GET', String(a.url), headers, null, controller.signal)
    const ok = answer.statusCode! >= 200 && answer.statusCode! < 300
    let written = 0
    const body = await collect(answer, ok ? (piece) => {
      writeSync(fd, piece)
      written += piece.length
      progress(written)
    } : undefined)
    const length = Number(answer.headers['content-length'])
    if (ok && Number.isFinite(length) && written !== length) return { failure: 'network', message: 'transfer closed with bytes remaining to read' }
    return { status: answer.statusCode, headers: { 'content-length': String(answer.headers['content-length'] ?? '') }, bytes: written, ...(ok ? {} : { body }) }
  } catch (error) {
    if (typeof error === 'string') throw error
    if (controller.signal.aborted) return { failure: 'cancelled', message: 'Transfer cancelled' }
    return { failure: 'network', message: error instanceof Error ? error.message : String(error) }
  } finally {
    transfers.delete(id)
  }
}

export function fileAnswers(overrides: Record<string, BridgeAnswer> = {}): Record<string, BridgeAnswer> {
  return {
    'transfer.put': (a) => transfer('put', a),
    'transfer.get': (a) => transfer('get', a),
    'transfer.cancel': (a) => {
      transfers.get(String(a.id))?.abort()
      return null
    },
    read_file_chunk: (a) => readChunk(String(a.path), Number(a.offset), Number(a.size)),
    compute_file_checksum: (a) => {
      const path = String(a.path)
      const before = mtimeOf(path)
      const hash = createHash('sha256').update(readFileSync(path)).digest('hex')
      if (a.withStatus !== true) return hash
      const after = mtimeOf(path)
      if (after.size !== before.size || after.mtime !== before.mtime) throw 'Failed to read file for checksum: the file changed while it was read'
      return { hash, ...after }
    },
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

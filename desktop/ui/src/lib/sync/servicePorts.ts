// The engine's ports in the program: the shell's file system through the
// bridge, and the drive and transfers through the service client.

import type { AxiosInstance } from 'axios'
import { HttpNetworkError, SMALL_UPLOAD_MAX, uploadFile, uploadHost, type UploadRequest as EngineUploadRequest, type UploadResult } from '@korvantis/upload-core'
import i18n from '../../i18n'
import { ENDPOINTS, withParams } from '../../api/endpoints'
import { invoke, invokeFacility } from '../../core/bridge'
import { fs, type DirEntry } from '../../native/facilities'
import type { DrivePort, FsStat, ListingPage, SyncFs, TransferPort, UploadRequest } from './ports'
import { downloadEntryTo } from '../transfers/download'
import { readListing } from './remote'
import type { DriveEntry, Id } from './types'

const PER_PAGE = 500
/**
 * A drive request that has not answered after this long is given up: a
 * stopped service keeps the connection open and never answers, which left a
 * pass waiting for good.
 */
export const DRIVE_REQUEST_TIMEOUT_MS = 60_000

const asId = (id: Id) => (typeof id === 'string' && /^\d+$/.test(id) ? Number(id) : id)

function entryOf(answer: unknown): DriveEntry {
  const a = answer as Record<string, unknown>
  return ((a?.data as DriveEntry) ?? (a?.folder as DriveEntry) ?? (a as DriveEntry)) as DriveEntry
}

export function serviceDrive(client: () => AxiosInstance, options: { perPage?: number; timeoutMs?: number } = {}): DrivePort {
  const perPage = options.perPage ?? PER_PAGE
  const timeout = options.timeoutMs ?? DRIVE_REQUEST_TIMEOUT_MS
  return {
    async listPage(folderId: Id | null, page: number): Promise<ListingPage> {
      const params: Record<string, unknown> = { page, per_page: perPage }
      if (folderId !== null) {
        params.parent_id = folderId
        params.folder = folderId
      }
      const { data } = await client().get(ENDPOINTS.DRIVE.ENTRIES, { params, timeout })
      return readListing(data)
    },
    async createFolder(name, parentId) {
      const body: Record<string, unknown> = { name }
      if (parentId !== null) body.parent_id = parentId
      const { data } = await client().post(ENDPOINTS.DRIVE.FOLDERS, body, { timeout })
      return entryOf(data)
    },
    async move(ids, parentId) {
      const { data } = await client().post(ENDPOINTS.DRIVE.MOVE, { ids: ids.map(asId), parent_id: parentId }, { timeout })
      const moved = (data as { data?: unknown })?.data
      return Array.isArray(moved) ? (moved as DriveEntry[]) : []
    },
    async update(id, changes) {
      const body: Record<string, unknown> = {}
      if (changes.name !== undefined) body.name = changes.name
      if (changes.parentId !== undefined) body.parent_id = changes.parentId
      const { data } = await client().put(withParams(ENDPOINTS.DRIVE.ENTRY, { id }), body, { timeout })
      return entryOf(data)
    },
    async trash(ids) {
      await client().delete(ENDPOINTS.DRIVE.DELETE_ENTRIES, { data: { ids: ids.map(asId) }, timeout })
    },
  }
}

/** A lost connection reads in the user's words; anything else as it is. */
function inUserWords(error: unknown): unknown {
  return error instanceof HttpNetworkError ? new Error(i18n.global.t('transfer_failures.connection_lost')) : error
}

/**
 * Transfers over the service client. Every upload goes through the upload
 * engine, as the transfer queue's do: the core reads the file and sends it as
 * the service's answer says, with resume records for large files.
 */
export function serviceTransfers(
  uploadWithEngine: (request: EngineUploadRequest) => Promise<UploadResult> = uploadFile,
  downloadEntry: typeof downloadEntryTo = downloadEntryTo,
): TransferPort {
  return {
    async upload(request: UploadRequest) {
      try {
        const result = await uploadWithEngine({
          source: { localPath: request.localPath, size: request.size, name: request.name },
          // What changed since the scan is not sent as what the scan saw.
          expected: { size: request.size, mtime: request.mtime },
          checksum: request.hash,
          targetFolderId: request.parentId,
          collisionBehavior: 'keep_both',
          ...(request.badge ? { badge: request.badge.status } : {}),
          signal: request.signal,
          onProgress: (sent, total) => request.onProgress({ transferred: sent, total }),
        })
        if (result.badged && request.badge) request.badge.done(statOf({ isFile: true, isDirectory: false, isSymlink: false, ...result.badged }))
        if (result.skipped || !result.entry) return null
        return entryOf(result.entry)
      } catch (error) {
        throw inUserWords(error)
      }
    },
    hashesItself(size) {
      try {
        return size <= SMALL_UPLOAD_MAX && uploadHost().sendSmall !== undefined
      } catch {
        return false // no engine host installed
      }
    },
    async download(entry, targetPath, signal, onProgress) {
      // Written straight to the engine's own temporary name, large files by ranges,
      // so the page never holds a whole file.
      const size = typeof entry.size === 'number' ? entry.size : Number(entry.size ?? 0) || undefined
      return downloadEntry(targetPath, entry.id, size, signal, (transferred, total) =>
        onProgress({ transferred, total: total ?? size ?? 0 }),
      ).catch((error: unknown) => {
        throw inUserWords(error)
      })
    },
  }
}

export function statOf(info: {
  isFile: boolean
  isDirectory: boolean
  isSymlink: boolean
  size: number
  mtime: number | null
  mtimeNs?: string
  ctimeNs?: string
  ino?: number | string
}): FsStat {
  return {
    isFile: info.isFile,
    isDirectory: info.isDirectory,
    isSymlink: info.isSymlink,
    size: info.size,
    mtime: info.mtime,
    ...(info.mtimeNs ? { mtimeNs: info.mtimeNs } : {}),
    ...(info.ctimeNs ? { ctimeNs: info.ctimeNs } : {}),
    ...(info.ino !== undefined && info.ino !== null ? { ino: String(info.ino) } : {}),
  }
}

export const BADGE_ATTRIBUTE = 'user.korvantis.status'

/**
 * A folder listing with each entry's exact times, inode and badge, as the
 * shell writes it: "name/kind/size/mtime/mtimeNs/ino/ctimeNs/badge" per entry.
 */
export function parseIdentityListing(text: string): DirEntry[] {
  const fields = text === '' ? [] : text.split('/')
  const out: (DirEntry & { mtimeNs?: string; ctimeNs?: string; ino?: string; badge?: string })[] = []
  for (let i = 0; i + 7 < fields.length; i += 8) {
    const kind = fields[i + 1]
    const entry: (typeof out)[number] = { name: fields[i], isFile: kind === 'f', isDirectory: kind === 'd', isSymlink: kind === 'l' }
    if (kind !== '?') {
      Object.assign(entry, { size: Number(fields[i + 2]), mtime: Number(fields[i + 3]), mtimeNs: fields[i + 4], ino: fields[i + 5], ctimeNs: fields[i + 6] })
      entry.badge = fields[i + 7]
    }
    out.push(entry)
  }
  return out
}

/** The shell's file system, as the engine uses it. */
export function bridgeFs(): SyncFs {
  return {
    readDir: async (path) =>
      parseIdentityListing(await invokeFacility<string>('fs', 'read_dir', { path, withStatus: true, withIdentity: true, xattr: BADGE_ATTRIBUTE })),
    stat: async (path) => statOf(await fs.stat(path)),
    lstat: async (path) => statOf(await fs.lstat(path)),
    mkdir: async (path) => void (await fs.mkdir(path, { recursive: true })),
    remove: async (path) => void (await fs.remove(path)),
    trash: async (path) => void (await invokeFacility<null>('fs', 'trash', { path })),
    // In the core, on its blocking pool, at OpenSSL's speed: never on the page's thread.
    hash: (path) => invoke<string>('compute_file_checksum', { path }),
    hashWithStatus: (path) => invoke<{ hash: string; size: number; mtime: number }>('compute_file_checksum', { path, withStatus: true }),
    rename: async (from, to) => void (await fs.rename(from, to)),
    readText: (path) => fs.readTextFile(path),
    writeText: async (path, text) => void (await fs.writeTextFile(path, text)),
    readBytes: (path) => fs.readFile(path),
    writeBytes: async (path, data) => void (await fs.writeFile(path, data)),
  }
}

// Thumbnails and previews for the drive views and quick look: object URLs in
// bounded maps, one shared load per picture, at most eight fetches at once,
// failure marks with a back-off, and a persistent store behind it all.

import { createThumbnailStore, type ThumbnailStore } from './thumbnailStore'

export const THUMBNAIL_CAP = 250
export const PREVIEW_CAP = 50
export const MAX_FETCHES = 8
export const RETRY_AFTER_MS = 20_000

export interface PictureEntry {
  hash?: string | null
  thumbnail_version?: string | number | null
  thumbnail_url?: string | null
  preview_url?: string | null
  has_thumbnail?: boolean | null
}

export interface FetchAnswer {
  type: string
  blob: Blob
}

export interface CacheDeps {
  /** GET of the preview path through the signed client, answer as bytes */
  fetchPreviewPath(hash: string, thumbnail: boolean): Promise<FetchAnswer>
  /** GET of an absolute URL (credentials only for the service's own origin) */
  fetchUrl(url: string): Promise<FetchAnswer>
  isForeignUrl(url: string): boolean
  store?: ThumbnailStore
  now?: () => number
  createObjectURL?: (blob: Blob) => string
  revokeObjectURL?: (url: string) => void
}

/** An insertion-ordered map that releases the object URLs it lets go. */
class UrlMap {
  private readonly map = new Map<string, string>()
  constructor(
    private readonly cap: number,
    private readonly revoke: (url: string) => void,
  ) {}
  get(key: string) {
    return this.map.get(key)
  }
  has(key: string) {
    return this.map.has(key)
  }
  put(key: string, url: string) {
    const old = this.map.get(key)
    if (old !== undefined) {
      this.map.delete(key)
      if (old !== url) this.revoke(old)
    } else if (this.map.size >= this.cap) {
      const oldest = this.map.keys().next().value as string
      const gone = this.map.get(oldest)!
      this.map.delete(oldest)
      this.revoke(gone)
    }
    this.map.set(key, url)
  }
  delete(key: string) {
    const url = this.map.get(key)
    if (url === undefined) return
    this.map.delete(key)
    this.revoke(url)
  }
  keys() {
    return [...this.map.keys()]
  }
  get size() {
    return this.map.size
  }
}

const hashOf = (entryOrHash: PictureEntry | string | null | undefined) =>
  typeof entryOrHash === 'string' ? entryOrHash : (entryOrHash?.hash ?? '')

export function thumbnailKey(entry: PictureEntry | null | undefined): string | null {
  if (!entry?.hash) return null
  const v = entry.thumbnail_version
  return v !== undefined && v !== null && v !== '' ? `thumb_${entry.hash}:${v}` : `thumb_${entry.hash}`
}

export function previewKey(entry: PictureEntry | null | undefined): string | null {
  return entry?.hash ? `preview_${entry.hash}` : null
}

function storeKey(entry: PictureEntry): string {
  const v = entry.thumbnail_version
  return v !== undefined && v !== null && v !== '' ? `${entry.hash}:${v}` : String(entry.hash)
}

const isHttp = (url: unknown): url is string => typeof url === 'string' && /^https?:\/\//i.test(url)
const ownDirect = (url: unknown): url is string => isHttp(url) && !url.includes('/api/client/')

function acceptable(answer: FetchAnswer, extra: string[] = []): boolean {
  if (!answer.blob || answer.blob.size === 0) return false
  const type = (answer.type || '').toLowerCase()
  if (type.startsWith('image/') || extra.some((p) => type.startsWith(p))) return true
  return !type.includes('json') && !type.includes('html') && !type.includes('text')
}

export type ThumbnailCache = ReturnType<typeof createThumbnailCache>

export function createThumbnailCache(deps: CacheDeps) {
  const now = deps.now ?? (() => Date.now())
  const createUrl = deps.createObjectURL ?? ((b: Blob) => URL.createObjectURL(b))
  const revokeUrl = deps.revokeObjectURL ?? ((u: string) => URL.revokeObjectURL(u))
  const store = deps.store ?? createThumbnailStore()

  const thumbs = new UrlMap(THUMBNAIL_CAP, revokeUrl)
  const previews = new UrlMap(PREVIEW_CAP, revokeUrl)
  const inFlight = new Map<string, Promise<string | null>>()
  const previewsInFlight = new Map<string, Promise<string | null>>()
  const failed = new Set<string>()
  const failures = new Map<string, { count: number; at: number }>()
  const overrides = new Map<string, { url: string; at: number }>()
  const failedDirect = new Set<string>()
  // Invalidation bumps a hash's generation so that a load already running
  // for the old picture does not put it back.
  const generations = new Map<string, number>()

  let running = 0
  const waiting: Array<() => void> = []
  let peak = 0

  async function queued<T>(job: () => Promise<T>): Promise<T> {
    if (running >= MAX_FETCHES) await new Promise<void>((go) => waiting.push(go))
    running++
    peak = Math.max(peak, running)
    try {
      return await job()
    } finally {
      running--
      waiting.shift()?.()
    }
  }

  function markFailed(key: string, withRecord: boolean) {
    failed.add(key)
    if (withRecord) {
      const old = failures.get(key)
      failures.set(key, { count: (old?.count ?? 0) + 1, at: now() })
    } else failures.delete(key)
  }

  function hasFailedKey(key: string | null): boolean {
    if (!key || !failed.has(key)) return false
    const record = failures.get(key)
    if (record && now() - record.at > RETRY_AFTER_MS) {
      failed.delete(key)
      failures.delete(key)
      return false
    }
    return true
  }

  function hasFailed(entry: PictureEntry | null | undefined): boolean {
    return hasFailedKey(thumbnailKey(entry))
  }

  function directUrl(entry: PictureEntry): string | null {
    if (!entry.hash) return null
    const override = overrides.get(entry.hash)
    if (!entry.has_thumbnail && !entry.thumbnail_url && !override) return null
    const candidate = override?.url ?? entry.thumbnail_url
    if (!isHttp(candidate) || !deps.isForeignUrl(candidate) || failedDirect.has(candidate)) return null
    if (!override) return candidate
    return `${candidate}${candidate.includes('?') ? '&' : '?'}t=${override.at}`
  }

  function getThumbnailUrl(entry: PictureEntry | null | undefined): string | null {
    const key = thumbnailKey(entry)
    if (!entry || !key) return null
    return thumbs.get(key) ?? directUrl(entry)
  }

  async function fetchThumbnail(entry: PictureEntry): Promise<FetchAnswer> {
    const hash = entry.hash as string
    if (ownDirect(entry.thumbnail_url)) {
      try {
        return await deps.fetchUrl(entry.thumbnail_url)
      } catch {
        return await deps.fetchPreviewPath(hash, true)
      }
    }
    return deps.fetchPreviewPath(hash, true)
  }

  async function load(entry: PictureEntry, key: string): Promise<string | null> {
    const hash = entry.hash as string
    const generation = generations.get(hash) ?? 0
    const current = () => (generations.get(hash) ?? 0) === generation
    const stored = await store.read(storeKey(entry))
    if (stored && current()) {
      if (hasFailedKey(key)) return null
      const url = createUrl(stored)
      thumbs.put(key, url)
      return url
    }
    const meanwhile = thumbs.get(key)
    if (meanwhile) return meanwhile
    try {
      const answer = await queued(() => fetchThumbnail(entry))
      if (!current()) return null
      if (!acceptable(answer)) {
        markFailed(key, false)
        return null
      }
      const mime = answer.blob.type || answer.type || 'image/webp'
      const version = entry.thumbnail_version
      void store.write({
        key: storeKey(entry),
        hash,
        ...(version !== undefined && version !== null && version !== '' ? { version: String(version) } : {}),
        blob: answer.blob,
        mime,
        size: answer.blob.size,
        timestamp: now(),
      })
      const url = createUrl(answer.blob)
      thumbs.put(key, url)
      failed.delete(key)
      failures.delete(key)
      return url
    } catch {
      if (current()) markFailed(key, true)
      return null
    }
  }

  function loadThumbnail(entry: PictureEntry | null | undefined): Promise<string | null> {
    const key = thumbnailKey(entry)
    if (!entry || !key || !entry.hash) return Promise.resolve(null)
    const known = thumbs.get(key)
    if (known) return Promise.resolve(known)
    if (hasFailedKey(key)) return Promise.resolve(null)
    const running = inFlight.get(key)
    if (running) return running
    const job = load(entry, key).finally(() => {
      if (inFlight.get(key) === job) inFlight.delete(key)
    })
    inFlight.set(key, job)
    return job
  }

  function loadPreview(entry: PictureEntry | null | undefined): Promise<string | null> {
    const key = previewKey(entry)
    if (!entry || !key) return Promise.resolve(null)
    const known = previews.get(key)
    if (known) return Promise.resolve(known)
    if (failed.has(key)) return Promise.resolve(null)
    const running = previewsInFlight.get(key)
    if (running) return running
    const hash = entry.hash as string
    const job = (async () => {
      try {
        let answer: FetchAnswer
        if (ownDirect(entry.preview_url)) {
          try {
            answer = await deps.fetchUrl(entry.preview_url)
          } catch {
            answer = await deps.fetchPreviewPath(hash, false)
          }
        } else answer = await deps.fetchPreviewPath(hash, false)
        if (!acceptable(answer, ['video/', 'audio/'])) throw new Error('not a preview')
        const url = createUrl(answer.blob)
        previews.put(key, url)
        failed.delete(key)
        return url
      } catch {
        failed.add(key)
        return null
      }
    })().finally(() => previewsInFlight.delete(key))
    previewsInFlight.set(key, job)
    return job
  }

  function clearFailed(entryOrHash: PictureEntry | string | null | undefined) {
    const hash = hashOf(entryOrHash)
    if (!hash) return
    for (const key of [...failed]) {
      if (key === `thumb_${hash}` || key.startsWith(`thumb_${hash}:`) || key === `preview_${hash}`) {
        failed.delete(key)
        failures.delete(key)
      }
    }
  }

  function clearAllFailed() {
    failed.clear()
    failures.clear()
  }

  function invalidateThumbnail(entryOrHash: PictureEntry | string | null | undefined) {
    const hash = hashOf(entryOrHash)
    if (!hash) return
    generations.set(hash, (generations.get(hash) ?? 0) + 1)
    // Exactly this hash and its versions: a hash that merely starts with
    // the same characters is another picture.
    const mine = (key: string) => key === `thumb_${hash}` || key.startsWith(`thumb_${hash}:`)
    for (const key of thumbs.keys()) if (mine(key)) thumbs.delete(key)
    for (const key of [...inFlight.keys()]) if (mine(key)) inFlight.delete(key)
    for (const key of [...failed]) if (mine(key)) {
      failed.delete(key)
      failures.delete(key)
    }
    void store.removeHash(hash)
  }

  function setOverride(hash: string, url: string) {
    if (!hash) return
    overrides.set(hash, { url, at: now() })
    invalidateThumbnail(hash)
    clearFailed(hash)
  }

  return {
    getThumbnailUrl,
    loadThumbnail,
    loadPreview,
    hasFailed,
    clearFailed,
    clearAllFailed,
    markDirectUrlFailed: (url: string) => void failedDirect.add(url),
    isDirectUrlFailed: (url: string) => failedDirect.has(url),
    invalidateThumbnail,
    setOverride,
    /** for diagnostics and tests */
    stats: () => ({ thumbnails: thumbs.size, previews: previews.size, running, waiting: waiting.length, peak }),
  }
}

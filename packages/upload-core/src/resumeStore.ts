// What the service already holds of each unfinished multipart or chunked
// upload, kept for 24 hours so that a new attempt continues instead of
// starting over. Kept in IndexedDB, else local storage, else memory only.

export interface CompletedPart {
  partNumber: number
  etag: string
  size: number
}

interface CommonRecord {
  uploadId: string
  finalizeEndpoint: string | null
  statusEndpoint: string | null
  abortEndpoint: string | null
  fileName: string
  fileSize: number
  mimeType: string
  lastModified: number
  relativePath: string | null
  updatedAt: number
}

export interface MultipartResumeRecord extends CommonRecord {
  partSize: number
  totalParts: number
  partEndpoint: string
  completedParts: CompletedPart[]
}

export interface ChunkedResumeRecord extends CommonRecord {
  chunkSize: number
  totalChunks: number
  uploadEndpoint: string
  uploadedChunks: number[]
}

export type ResumeKind = 'multipart' | 'chunked'
type RecordOf<K extends ResumeKind> = K extends 'multipart' ? MultipartResumeRecord : ChunkedResumeRecord

export const RESUME_DB = 'korvantis-upload-resume'
export const RESUME_LIFETIME_MS = 86_400_000
export const LOCAL_KEYS: Record<ResumeKind, string> = {
  multipart: 'upload_multipart_resume_v1',
  chunked: 'upload_chunked_resume_v1',
}
const KINDS: ResumeKind[] = ['multipart', 'chunked']

type Backend = 'indexeddb' | 'localstorage' | 'memory'

interface State {
  backend: Backend
  db: IDBDatabase | null
  maps: { multipart: Map<string, MultipartResumeRecord>; chunked: Map<string, ChunkedResumeRecord> }
}

let state: State = freshState()
let ready: Promise<void> | null = null
let queue: Promise<void> = Promise.resolve()
let now = () => Date.now()

function freshState(): State {
  return { backend: 'memory', db: null, maps: { multipart: new Map(), chunked: new Map() } }
}

function storage(): Storage | null {
  try {
    const ls = globalThis.localStorage
    return ls && typeof ls.getItem === 'function' ? ls : null
  } catch {
    return null
  }
}

function readLocal<K extends ResumeKind>(kind: K): Map<string, RecordOf<K>> {
  const map = new Map<string, RecordOf<K>>()
  const text = storage()?.getItem(LOCAL_KEYS[kind])
  if (!text) return map
  try {
    const parsed = JSON.parse(text) as unknown
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      for (const [id, record] of Object.entries(parsed)) if (record && typeof record === 'object') map.set(id, record as RecordOf<K>)
    }
  } catch {
    // an unreadable text counts as no records
  }
  return map
}

function prune<T extends { updatedAt: number }>(map: Map<string, T>): Map<string, T> {
  const limit = now() - RESUME_LIFETIME_MS
  for (const [id, record] of map) if (!(typeof record.updatedAt === 'number' && record.updatedAt >= limit)) map.delete(id)
  return map
}

function writeLocal(): void {
  const ls = storage()
  if (!ls) return
  for (const kind of KINDS) ls.setItem(LOCAL_KEYS[kind], JSON.stringify(Object.fromEntries(state.maps[kind])))
}

function request<T>(req: IDBRequest<T>, failure: string): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(new Error(failure))
  })
}

function openDatabase(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let req: IDBOpenDBRequest
    try {
      req = factory.open(RESUME_DB, 1)
    } catch {
      reject(new Error('Failed to open upload resume database.'))
      return
    }
    req.onupgradeneeded = () => {
      const db = req.result
      for (const kind of KINDS) if (!db.objectStoreNames.contains(kind)) db.createObjectStore(kind, { keyPath: 'id' })
    }
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(new Error('Failed to open upload resume database.'))
    req.onblocked = () => reject(new Error('Failed to open upload resume database.'))
  })
}

function done(tx: IDBTransaction, failure: string): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve()
    tx.onerror = () => reject(new Error(failure))
    tx.onabort = () => reject(new Error(failure))
  })
}

async function readStore<K extends ResumeKind>(db: IDBDatabase, kind: K): Promise<Map<string, RecordOf<K>>> {
  const store = db.transaction(kind, 'readonly').objectStore(kind)
  const rows = await request(store.getAll(), `Failed to read ${kind} resume state.`)
  const map = new Map<string, RecordOf<K>>()
  for (const row of rows as Array<RecordOf<K> & { id: string }>) {
    const { id, ...record } = row
    map.set(id, record as unknown as RecordOf<K>)
  }
  return map
}

async function replaceStore(db: IDBDatabase, kind: ResumeKind, map: Map<string, object>): Promise<void> {
  const tx = db.transaction(kind, 'readwrite')
  const finished = done(tx, `Failed to write ${kind} resume state.`)
  const store = tx.objectStore(kind)
  await request(store.clear(), `Failed to clear ${kind} resume state.`)
  for (const [id, record] of map) store.put({ ...clone(record), id })
  await finished
}

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

function merge<T extends { updatedAt: number }>(local: Map<string, T>, db: Map<string, T>): Map<string, T> {
  const merged = new Map<string, T>([...local, ...db])
  for (const [id, record] of local) {
    const there = merged.get(id)
    if (!there || (record.updatedAt ?? 0) > (there.updatedAt ?? 0)) merged.set(id, record)
  }
  return prune(merged)
}

async function prepare(): Promise<void> {
  const local = { multipart: prune(readLocal('multipart')), chunked: prune(readLocal('chunked')) }
  const factory = globalThis.indexedDB
  if (factory) {
    try {
      const db = await openDatabase(factory)
      const maps = {
        multipart: merge(local.multipart, await readStore(db, 'multipart')),
        chunked: merge(local.chunked, await readStore(db, 'chunked')),
      }
      for (const kind of KINDS) await replaceStore(db, kind, maps[kind])
      const ls = storage()
      for (const kind of KINDS) ls?.removeItem(LOCAL_KEYS[kind])
      state = { backend: 'indexeddb', db, maps }
      return
    } catch (error) {
      console.warn('[Upload] resume records fall back from IndexedDB:', error instanceof Error ? error.message : String(error))
    }
  }
  state = { backend: storage() ? 'localstorage' : 'memory', db: null, maps: local }
  if (state.backend === 'localstorage') writeLocal()
}

/** Prepares the store once per start; later calls wait for the same preparation. */
export function ensureResumeStore(): Promise<void> {
  ready ??= prepare()
  return ready
}

export function resumeBackend(): Backend {
  return state.backend
}

export function readResumeRecord<K extends ResumeKind>(kind: K, id: string): RecordOf<K> | undefined {
  const map = state.maps[kind] as Map<string, RecordOf<K>>
  const record = map.get(id)
  if (record && !(record.updatedAt >= now() - RESUME_LIFETIME_MS)) {
    map.delete(id)
    return undefined
  }
  return record
}

// Every write and delete runs after the one before it, so the records of one
// upload never reach the store out of order; a failed job does not stop the queue.
function enqueue(job: () => Promise<void> | void): Promise<void> {
  const run = queue.then(job)
  queue = run.catch((error: unknown) => {
    console.warn('[Upload] resume record write failed:', error instanceof Error ? error.message : String(error))
  })
  return queue
}

export function writeResumeRecord<K extends ResumeKind>(kind: K, id: string, record: RecordOf<K>): Promise<void> {
  return enqueue(async () => {
    ;(state.maps[kind] as Map<string, RecordOf<K>>).set(id, record)
    if (state.backend === 'indexeddb' && state.db) {
      const tx = state.db.transaction(kind, 'readwrite')
      const finished = done(tx, `Failed to write entry to ${kind}.`)
      tx.objectStore(kind).put({ ...clone(record), id })
      await finished
    } else if (state.backend === 'localstorage') writeLocal()
  })
}

export function deleteResumeRecord(kind: ResumeKind, id: string): Promise<void> {
  return enqueue(async () => {
    if (!state.maps[kind].has(id)) return
    state.maps[kind].delete(id)
    if (state.backend === 'indexeddb' && state.db) {
      const tx = state.db.transaction(kind, 'readwrite')
      const finished = done(tx, `Failed to delete ${kind} resume state.`)
      tx.objectStore(kind).delete(id)
      await finished
    } else if (state.backend === 'localstorage') writeLocal()
  })
}

/** Waits until every queued write has reached the store. */
export function flushResumeWrites(): Promise<void> {
  return queue
}

/** Forgets the prepared store (a new start of the page, in tests). */
export function resetResumeStoreForTests(clock?: () => number): void {
  state.db?.close()
  state = freshState()
  ready = null
  queue = Promise.resolve()
  now = clock ?? (() => Date.now())
}

// The persistent picture store of the thumbnail cache: IndexedDB database
// `korvantis_thumbnail_cache`. It only ever saves a network fetch, so every
// failure is silent and a slow database is given up on.

export const DB_NAME = 'korvantis_thumbnail_cache'
export const DB_VERSION = 2
export const STORE = 'thumbnails'
export const MAX_RECORDS = 1000
export const PRUNE_EXTRA = 100
export const OPEN_TIMEOUT_MS = 2000
export const READ_TIMEOUT_MS = 1500

export interface ThumbnailRecord {
  key: string
  hash: string
  version?: string
  blob: Blob
  mime: string
  size: number
  timestamp: number
}

export interface ThumbnailStore {
  read(key: string): Promise<Blob | null>
  write(record: ThumbnailRecord): Promise<void>
  removeHash(hash: string): Promise<void>
  /** whether the database is open (false once it has been given up on) */
  ready(): Promise<boolean>
}

function request<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((ok, fail) => {
    req.onsuccess = () => ok(req.result)
    req.onerror = () => fail(req.error)
  })
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((ok, fail) => {
    tx.oncomplete = () => ok()
    tx.onerror = () => fail(tx.error)
    tx.onabort = () => fail(tx.error)
  })
}

function withTimeout<T>(promise: Promise<T>, ms: number, fallback: T): Promise<T> {
  return new Promise((ok) => {
    const timer = setTimeout(() => ok(fallback), ms)
    promise.then(
      (v) => {
        clearTimeout(timer)
        ok(v)
      },
      () => {
        clearTimeout(timer)
        ok(fallback)
      },
    )
  })
}

function open(factory: IDBFactory): Promise<IDBDatabase | null> {
  return new Promise((ok) => {
    let req: IDBOpenDBRequest
    try {
      req = factory.open(DB_NAME, DB_VERSION)
    } catch {
      ok(null)
      return
    }
    req.onupgradeneeded = () => {
      const db = req.result
      // Any older layout is dropped: these are caches, not data.
      if (db.objectStoreNames.contains(STORE)) db.deleteObjectStore(STORE)
      const store = db.createObjectStore(STORE, { keyPath: 'key' })
      store.createIndex('timestamp', 'timestamp', { unique: false })
      store.createIndex('hash', 'hash', { unique: false })
    }
    req.onsuccess = () => ok(req.result)
    req.onerror = () => ok(null)
    req.onblocked = () => ok(null)
  })
}

export function createThumbnailStore(
  factory: IDBFactory | null | undefined = globalThis.indexedDB,
  timeouts = { open: OPEN_TIMEOUT_MS, read: READ_TIMEOUT_MS },
): ThumbnailStore {
  let opening: Promise<IDBDatabase | null> | null = null
  const db = (): Promise<IDBDatabase | null> => {
    if (!opening) {
      if (!factory) opening = Promise.resolve(null)
      else {
        const attempt = open(factory)
        opening = withTimeout(attempt, timeouts.open, null)
        // A database that opens after we gave up is closed again: the store
        // stays off for this window instance.
        void opening.then((result) => {
          if (result === null) void attempt.then((late) => late?.close())
        })
      }
    }
    return opening
  }

  async function read(key: string): Promise<Blob | null> {
    const d = await db()
    if (!d) return null
    const lookup = (async () => {
      const tx = d.transaction(STORE, 'readonly')
      const record = (await request(tx.objectStore(STORE).get(key))) as ThumbnailRecord | undefined
      return record?.blob && record.blob.size > 0 ? record.blob : null
    })()
    return withTimeout(lookup, timeouts.read, null)
  }

  async function prune(d: IDBDatabase): Promise<void> {
    const tx = d.transaction(STORE, 'readwrite')
    const store = tx.objectStore(STORE)
    const count = await request(store.count())
    if (count > MAX_RECORDS) {
      let remove = Math.min(count, count - MAX_RECORDS + PRUNE_EXTRA)
      await new Promise<void>((ok, fail) => {
        const cursor = store.index('timestamp').openCursor()
        cursor.onerror = () => fail(cursor.error)
        cursor.onsuccess = () => {
          const c = cursor.result
          if (!c || remove <= 0) return ok()
          c.delete()
          remove--
          c.continue()
        }
      })
    }
    await done(tx)
  }

  async function write(record: ThumbnailRecord): Promise<void> {
    try {
      if (!record.blob || record.blob.size === 0) return
      const d = await db()
      if (!d) return
      const tx = d.transaction(STORE, 'readwrite')
      tx.objectStore(STORE).put(record)
      await done(tx)
      await prune(d)
    } catch {
      // a cache write that fails costs a fetch next time
    }
  }

  async function removeHash(hash: string): Promise<void> {
    try {
      const d = await db()
      if (!d) return
      const tx = d.transaction(STORE, 'readwrite')
      const index = tx.objectStore(STORE).index('hash')
      const keys = await request(index.getAllKeys(IDBKeyRange.only(hash)))
      for (const key of keys) tx.objectStore(STORE).delete(key)
      await done(tx)
    } catch {
      // nothing to remove
    }
  }

  return { read, write, removeHash, ready: async () => (await db()) !== null }
}

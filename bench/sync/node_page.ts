// What the web UI's modules need from a page, for benchmarks that run them
// in Node against the loopback service: the window's configuration and
// storage, and the core's file reads done by Node.

import { readFileSync } from 'node:fs'
import { open, readFile, stat } from 'node:fs/promises'
import { createHash } from 'node:crypto'

const DEPLOYMENT = JSON.parse(readFileSync(new URL('../../deployment.json', import.meta.url), 'utf8'))

/** Installs the window's configuration for the service at `siteUrl`; answers the page's storage (its token). */
export function installPage(siteUrl: string, storageOrigin = ''): Map<string, string> {
  const storage = new Map<string, string>()
  const g = globalThis as Record<string, unknown>
  g.window = globalThis
  g.localStorage = {
    getItem: (k: string) => storage.get(k) ?? null,
    setItem: (k: string, v: string) => void storage.set(k, v),
    removeItem: (k: string) => void storage.delete(k),
    clear: () => storage.clear(),
  }
  g.__KORVANTIS_CONFIG__ = {
    productName: 'Korvantis',
    appVersion: '1.4.1',
    identifier: 'com.belcomare.korvantis.desktop',
    siteUrl,
    signingKey: DEPLOYMENT.signing_key,
    analytics: { apiKey: '', host: '' },
    objectStorage: { hostSuffixes: DEPLOYMENT.object_storage.host_suffixes, localOrigin: storageOrigin },
    realtime: { appKey: '', cluster: '' },
    updater: { endpoint: '' },
    vault: { envelopeSalt: '', passwordPrefix: '' },
  }
  return storage
}

/** The core's file commands of the upload engine's host, done by Node (the bytes as Buffers, what Node's HTTP client sends). */
export const nodeFileAccess = {
  readFileChunk: async (path: string, offset: number, size: number) => {
    const handle = await open(path, 'r')
    try {
      const chunk = Buffer.alloc(size)
      const { bytesRead } = await handle.read(chunk, 0, size, offset)
      return chunk.subarray(0, bytesRead)
    } finally {
      await handle.close()
    }
  },
  computeFileChecksum: async (path: string) => createHash('sha256').update(await readFile(path)).digest('hex'),
  checksumWithStatus: async (path: string) => {
    const bytes = await readFile(path)
    const st = await stat(path)
    return { hash: createHash('sha256').update(bytes).digest('hex'), size: st.size, mtime: Math.floor(st.mtimeMs) }
  },
  readWholeFile: (path: string) => readFile(path),
  // Whole milliseconds, as the shell gives them (and the scan records them).
  statFile: async (path: string) => {
    const st = await stat(path)
    return { size: st.size, mtime: Math.floor(st.mtimeMs) }
  },
}

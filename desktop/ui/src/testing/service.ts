// Starts the local service for a test file and points the page's
// configuration and service client at it.

import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { DesktopConfig } from '../core/config'
import { resetServiceClient } from '../api/client'
import { signingKey } from './config'

export { configFor, demoAccount, signingKey } from './config'

export function useConfig(config: DesktopConfig): void {
  ;(window as { __KORVANTIS_CONFIG__?: DesktopConfig }).__KORVANTIS_CONFIG__ = config
  resetServiceClient()
}

// The service's own testing helpers, loaded at run time so that the page's
// type check does not take in the service's sources.
const TESTING = '@korvantis/localservice/testing'

interface SeededAccount {
  user: { id: number; email: string }
  token: string | null
  ids: Record<string, number>
}

export interface Harness {
  reset(seed?: object): Promise<unknown>
  seed(spec: object): Promise<SeededAccount>
  addFault(fault: Record<string, unknown>): Promise<unknown>
  /** Page size and listing shape: `{ page_size, listing: { form, more, favorite_flag } }`; null restores a default. */
  configure(c: Record<string, unknown>): Promise<unknown>
  clearRequests(): Promise<unknown>
  requests(): Promise<{ requests: Array<{ method: string; path: string; query: string; status: number }>; counts: Record<string, number> }>
  count(method: string, path: string): Promise<number>
  revoke(r: { token_id: number } | { user_id: number; device_id: string }): Promise<unknown>
  publish(userId: number, event: string, data?: unknown): Promise<{ delivered: number }>
  realtime(): Promise<{ accepting: boolean; connections: Array<{ socket_id: string; channels: string[] }> }>
  setRealtime(r: { accepting?: boolean; drop?: boolean }): Promise<unknown>
  configure(c: Record<string, unknown>): Promise<unknown>
  clearFaults(): Promise<unknown>
  storage(): Promise<{ requests: Array<{ method: string; path: string; status: number; authorization: boolean; signed: boolean }>; authorization_seen: boolean; signature_seen: boolean }>
  clearStorage(): Promise<unknown>
  uploads(): Promise<{ uploads: Array<{ id: string; method: string; filename: string; size: number; state: string; pieces: number }> }>
  expireUploads(uploadId?: string): Promise<{ expired: number }>
}

export interface TestService {
  url: string
  /** The service's data folder (its database and objects). */
  dataDir: string
  harness: Harness
  /** A signed request of the service's own test client, with the given bearer. */
  call(method: string, path: string, token: string | null, json?: unknown): Promise<{ status: number; body: unknown }>
  /** The bytes a signed GET answers (a file's download). */
  bytes(path: string, token: string | null): Promise<Uint8Array>
  /** Origin of the service's object storage. */
  storageUrl: string
  close(): Promise<void>
}

export async function startService(): Promise<TestService> {
  const dataDir = mkdtempSync(join(tmpdir(), 'korvantis-ui-test-'))
  const testing = await import(/* @vite-ignore */ TESTING)
  const service = await testing.spawnLocalService({ dataDir })
  return {
    url: service.url,
    dataDir,
    harness: service.harness,
    storageUrl: service.storageUrl,
    call: (method, path, token, json) =>
      new testing.ApiClient({ baseUrl: service.url, signingKey, token }).request(method, path, json === undefined ? {} : { json }),
    async bytes(path, token) {
      const client = new testing.ApiClient({ baseUrl: service.url, signingKey, token })
      // The page's fetch keeps answers of GET requests; each download asks anew.
      const url = client.url(path, { fresh: `${Date.now()}-${Math.random()}` })
      const headers: Record<string, string> = { ...client.sign('GET', url, '') }
      if (token) headers.Authorization = `Bearer ${token}`
      const res = await fetch(url, { headers, cache: 'no-store' })
      if (!res.ok) throw new Error(`GET ${path}: ${res.status}`)
      return new Uint8Array(await res.arrayBuffer())
    },
    async close() {
      await service.stop()
      rmSync(dataDir, { recursive: true, force: true })
    },
  }
}

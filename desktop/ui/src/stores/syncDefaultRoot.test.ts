import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'
import { useSyncStore } from './sync'

let bridge: BridgeDouble
beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
})
afterEach(() => {
  bridge.uninstall()
  vi.restoreAllMocks()
})

type Answer = string | null | Error
function folders(answers: Record<string, Answer>) {
  bridge = installBridgeDouble({
    'path.resolve_directory': ({ directory }) => {
      const a = answers[directory as string] ?? null
      if (a instanceof Error) throw a
      return a
    },
  })
}

describe('the default sync root', () => {
  const gone = new Error('no such folder')
  it.each<[string, Record<string, Answer>, string | null]>([
    ['inside home, a trailing slash dropped', { home: '/home/ada/', document: '/d', download: '/dl' }, '/home/ada/Korvantis'],
    ['an empty home falls back to documents', { home: '', document: '/home/ada/Documents' }, '/home/ada/Documents/Korvantis'],
    ['a failing home falls back to documents', { home: gone, document: '/home/ada/Documents' }, '/home/ada/Documents/Korvantis'],
    ['no home, no documents: beside the downloads, unchanged', { home: gone, document: null, download: '/home/ada/Downloads' }, '/home/ada/Downloads/Korvantis-Sync'],
    ['a home already named for sync is kept', { home: '/mnt/x/Korvantis-Sync' }, '/mnt/x/Korvantis-Sync'],
    ['nothing found at all', {}, null],
  ])('%s', async (_, answers, expected) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    folders(answers)
    expect(await useSyncStore().getDefaultSyncRootPath()).toBe(expected)
  })

  it('logs only when a lookup failed and nothing was found', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    folders({ home: gone, document: gone, download: gone })
    expect(await useSyncStore().getDefaultSyncRootPath()).toBeNull()
    expect(warn.mock.calls.filter((c) => c[0] === '[SyncStore] Could not auto-detect home/document dir for sync root:')).toHaveLength(1)
  })
})

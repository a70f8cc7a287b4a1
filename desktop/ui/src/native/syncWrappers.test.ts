import { afterEach, describe, expect, it, vi } from 'vitest'
import { installBridgeDouble } from '../testing/bridgeDouble'
import { clearAppGroupAuth, registerFileProvider, registerSyncRoot, setSyncBadge, syncAppGroupAuth, unregisterSyncRoot } from './shell'

const all = () =>
  Promise.all([
    setSyncBadge('/r/a.txt', 'synced'),
    registerSyncRoot('/r'),
    unregisterSyncRoot('/r'),
    syncAppGroupAuth('token', 'http://127.0.0.1:8787'),
    clearAppGroupAuth(),
    registerFileProvider(),
  ])

afterEach(() => vi.restoreAllMocks())

describe('the native sync wrappers', () => {
  it('in a plain browser send nothing and note nothing', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    await expect(all()).resolves.toHaveLength(6)
    expect(debug).not.toHaveBeenCalled()
  })

  it('in the shell send their commands and swallow failures at debug level', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    const fail = () => Promise.reject('refused')
    const bridge = installBridgeDouble({
      set_file_sync_badge: fail,
      register_os_sync_root: fail,
      unregister_os_sync_root: fail,
      sync_app_group_auth: fail,
      clear_app_group_auth: fail,
      register_macos_file_provider: fail,
    })
    try {
      await expect(all()).resolves.toHaveLength(6)
      expect(bridge.names().sort()).toEqual(
        ['clear_app_group_auth', 'register_macos_file_provider', 'register_os_sync_root', 'set_file_sync_badge', 'sync_app_group_auth', 'unregister_os_sync_root'],
      )
      expect(bridge.calls.find((c) => c.cmd === 'set_file_sync_badge')?.args).toEqual({ path: '/r/a.txt', status: 'synced' })
      expect(debug).toHaveBeenCalledTimes(6)
    } finally {
      bridge.uninstall()
    }
  })
})

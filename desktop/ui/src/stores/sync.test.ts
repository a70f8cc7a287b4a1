import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { emitLocal } from '../core/bridge'
import { installBridgeDouble } from '../testing/bridgeDouble'
import { memoryPorts } from '../testing/memorySyncPorts'
import { syncRecordKey } from '../lib/sync/manifest'
import { accountOf } from '../lib/accounts'
import { useAuthStore } from './auth'
import { useSyncEnginePorts, useSyncStore } from './sync'

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  useSyncEnginePorts(() => memoryPorts())
})

describe('the sync store', () => {
  it('names a new folder pair and gives it the usual defaults', () => {
    const sync = useSyncStore()
    const pair = sync.addFolderPair('/home/ada/Photos')
    expect(pair).toMatchObject({ remoteFolderName: 'Remote Folder', syncDirection: 'two_way', enabled: true, remoteFolderId: null, status: 'idle', itemCount: 0 })
    expect(pair.id).toMatch(/^pair-\d+-[0-9a-z]{5}$/)
    expect(sync.folderPairs).toHaveLength(1)
    sync.toggleFolderPair(pair.id)
    expect(sync.folderPairs[0].enabled).toBe(false)
  })

  it('keeps selected folders as texts and finds numbers by their text', () => {
    const sync = useSyncStore()
    sync.toggleSelectedFolderId(42)
    expect(sync.selectedFolderIds).toEqual(['42'])
    expect(sync.isFolderSelected(42)).toBe(true)
    expect(sync.isFolderSelected(null)).toBe(false)
    sync.toggleSelectedFolderId('42')
    expect(sync.selectedFolderIds).toEqual([])
  })

  it('without a home or documents folder proposes the downloads folder, unchanged', async () => {
    const bridge = installBridgeDouble({
      'path.resolve_directory': (args) => {
        if (args.directory === 'download') return '/home/ada/Downloads'
        if (args.directory === 'home') throw 'no home'
        return ''
      },
    })
    try {
      expect(await useSyncStore().getDefaultSyncRootPath()).toBe('/home/ada/Downloads/Korvantis-Sync')
    } finally {
      bridge.uninstall()
    }
  })

  it('mirrors the engine after every action and notification', async () => {
    const sync = useSyncStore()
    sync.setMaxConcurrentTransfers(20)
    expect(sync.maxConcurrentTransfers).toBe(8)
    sync.pauseSync()
    expect(sync.isPaused).toBe(true)
    sync.togglePauseResume()
    expect(sync.isPaused).toBe(false)
    sync.engine.setConflictStrategy('prefer_cloud')
    expect(sync.conflictStrategy).toBe('prefer_cloud')
  })
})

describe('following the engine', () => {
  it('during a pass the views follow a few times a second; outside one, every change at once', () => {
    vi.useFakeTimers()
    try {
      const sync = useSyncStore()
      const refreshes = vi.spyOn(sync.engine, 'getFolderPairs')
      sync.engine.isReconciling = true
      for (let i = 0; i < 50; i++) sync.engine.notify(false) // each step of each transfer
      expect(refreshes).toHaveBeenCalledTimes(0)
      vi.advanceTimersByTime(250)
      expect(refreshes).toHaveBeenCalledTimes(1)
      sync.engine.isReconciling = false
      sync.engine.notify(false) // the pass ended: shown at once
      expect(refreshes).toHaveBeenCalledTimes(2)
      expect(sync.stats.isSyncing).toBe(false)
    } finally {
      vi.useRealTimers()
    }
  })
})

describe('the tray window', () => {
  it('runs no pass itself: its actions go to the main window, whose state it shows', async () => {
    window.history.replaceState(null, '', '/index.html?window=tray')
    const bridge = installBridgeDouble()
    try {
      const sync = useSyncStore()
      const pass = vi.spyOn(sync.engine, 'triggerReconcile')
      await sync.triggerSyncNow()
      await sync.togglePauseResume()
      expect(pass).not.toHaveBeenCalled()
      expect(bridge.calls.filter((c) => c.plugin === 'event').map((c) => c.args)).toEqual([
        // A tray page that starts late asks for the state it missed.
        { event: 'sync-engine-action', payload: { action: 'report', args: [] } },
        { event: 'sync-engine-action', payload: { action: 'syncNow', args: [] } },
        { event: 'sync-engine-action', payload: { action: 'toggle', args: [] } },
      ])
      emitLocal('sync-engine-state', {
        stats: { ...sync.stats, isPaused: true, pendingCount: 2 },
        activeTasks: [],
        conflicts: [],
        massDeletionAlert: null,
      })
      expect(sync.isPaused).toBe(true)
      // What the main window holds back reaches the tray's status line, not "Up to date".
      emitLocal('sync-engine-state', {
        stats: { ...sync.stats, isPaused: false, pendingCount: 0, attentionCount: 2 },
        activeTasks: [],
        conflicts: [],
        massDeletionAlert: null,
        attention: [
          { tree: 'root', path: 'Twin.txt', kind: 'nameClash' },
          { tree: 'root', path: 'twin.txt', kind: 'nameClash' },
        ],
      })
      expect([sync.statusLabel, sync.attention.map((a) => a.path)]).toEqual(['2 items need attention', ['Twin.txt', 'twin.txt']])
      // The main window's engine wrote the account's record; another account's record is not this one's.
      localStorage.setItem(syncRecordKey('someone else'), JSON.stringify({ conflictStrategy: 'prefer_cloud' }))
      window.dispatchEvent(new StorageEvent('storage', { key: syncRecordKey('someone else') }))
      expect(sync.conflictStrategy).toBe('keep_both')
      localStorage.setItem(syncRecordKey('memory'), JSON.stringify({ syncRootPath: '/home/ada/Korvantis', conflictStrategy: 'prefer_local' }))
      window.dispatchEvent(new StorageEvent('storage', { key: syncRecordKey('memory') }))
      expect(sync.conflictStrategy).toBe('prefer_local')
    } finally {
      bridge.uninstall()
      window.history.replaceState(null, '', '/')
    }
  })

  it('the main window sends its state only while a tray page may hear it', async () => {
    vi.useFakeTimers()
    let heard = false
    const bridge = installBridgeDouble({ 'event.emit': () => heard })
    try {
      const sync = useSyncStore()
      const sent = () => bridge.calls.filter((c) => c.args.event === 'sync-engine-state').map((c) => (c.args.payload as { stats: { isPaused: boolean } }).stats.isPaused)
      sync.pauseSync()
      await vi.advanceTimersByTimeAsync(300)
      sync.resumeSync()
      await vi.advanceTimersByTimeAsync(300)
      // The first went unheard: nothing more is sent.
      expect(sent()).toEqual([true])
      // A tray page that starts listening says so, and hears every change from then on.
      heard = true
      emitLocal('sync-engine-action', { action: 'report', args: [] })
      await vi.advanceTimersByTimeAsync(300)
      // Stores of earlier tests answer the tray's message too, each with its own state, so only what
      // follows this store's pause is looked at.
      const before = sent().length
      sync.pauseSync()
      await vi.advanceTimersByTimeAsync(300)
      expect(sent().slice(before)).toContain(true)
    } finally {
      bridge.uninstall()
      vi.useRealTimers()
    }
  })

  it('the main window carries out what the tray asks', async () => {
    const sync = useSyncStore()
    emitLocal('sync-engine-action', { action: 'pause', args: [] })
    expect(sync.isPaused).toBe(true)
    emitLocal('sync-engine-action', { action: 'resume', args: [] })
    expect(sync.isPaused).toBe(false)
  })
})

describe('the status phrase', () => {
  it('names the first state that holds', () => {
    const sync = useSyncStore()
    expect([sync.statusLabel, sync.statusColor]).toEqual(['Up to date', 'emerald'])
    sync.engine.conflicts.set('c', { id: 'c' } as never)
    sync.refresh()
    expect([sync.statusLabel, sync.statusColor]).toEqual(['1 Conflict', 'rose'])
    sync.pauseSync()
    expect([sync.statusLabel, sync.statusColor]).toEqual(['Sync Paused', 'amber'])
    sync.engine.activeMassDeletionAlert = { id: 'a', count: 10, files: 10, folders: 0, totalBefore: 20, deletedPaths: [], targetRoot: '/r', detectedAt: 0 }
    sync.refresh()
    expect(sync.statusLabel).toBe('Safety Pause (Mass Deletion)')
    sync.setSyncEnabled(false)
    expect([sync.statusLabel, sync.statusColor]).toEqual(['Sync Disabled', 'slate'])
  })
})

describe('one machine, several accounts', () => {
  it('follows the session: each account has its own setup, and the first resumes with automatic sync running', async () => {
    vi.useFakeTimers()
    try {
      useSyncEnginePorts(() => memoryPorts({ accountId: () => accountOf(useAuthStore().user) }))
      const auth = useAuthStore()
      auth.user = { id: 1 }
      const sync = useSyncStore()
      await sync.setSyncRoot('/home/ada/Korvantis')
      sync.addFolderPair('/home/ada/Photos')
      sync.completeSetupWizard()
      const asked = vi.spyOn(sync.engine, 'reconcile')
      // The passes that ran: a reconcile asked for while nobody may sync gives null at once.
      const passes = async () => (await Promise.all(asked.mock.results.map((r) => r.value))).filter((o) => o !== null).length

      auth.user = null
      expect([sync.syncRoot, sync.folderPairs]).toEqual([null, []])
      // Neither the timer nor a drive change starts a pass while nobody is signed in.
      sync.handleRealtimeEvent({ event: 'DriveEntryCreated' })
      await vi.advanceTimersByTimeAsync(120_000)
      expect(await passes()).toBe(0)

      auth.user = { id: 2 }
      expect([sync.syncRoot, sync.folderPairs, sync.wizardCompleted]).toEqual([null, [], false])
      // Its default folder is not the one the first account syncs, and that one is refused.
      expect(sync.folderOfOtherAccount('/home/ada/Korvantis/inside')).toBe(true)
      expect(await sync.setSyncRoot('/home/ada/Korvantis')).toBe(false)
      expect([sync.syncRoot, sync.refusedFolder]).toEqual([null, '/home/ada/Korvantis'])

      auth.user = { id: 1 }
      expect([sync.syncRoot, sync.folderPairs.map((p) => p.localPath), sync.refusedFolder]).toEqual(['/home/ada/Korvantis', ['/home/ada/Photos'], null])
      await vi.advanceTimersByTimeAsync(0)
      expect(await passes()).toBe(1) // at once on signing back in
      await vi.advanceTimersByTimeAsync(30_000)
      expect(await passes()).toBe(2) // and the periodic pass runs again
      sync.handleRealtimeEvent({ event: 'DriveEntryCreated' })
      await vi.advanceTimersByTimeAsync(1_000)
      expect(await passes()).toBe(3) // as does a change on the drive
    } finally {
      vi.useRealTimers()
    }
  })
})

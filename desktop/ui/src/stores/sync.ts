import { defineStore } from 'pinia'
import { computed, markRaw, ref, shallowRef, watch } from 'vue'
import { api } from '../api/client'
import { invokeFacility, listen } from '../core/bridge'
import { currentWindowKind } from '../core/window'
import { paths } from '../native/facilities'
import { pickFolder, makeDirectory, registerSyncRoot, setSyncBadge, setSyncBadgeWithStatus, unregisterSyncRoot } from '../native/shell'
import { SyncEngine, type MassDeletionAlert, type SyncConflict, type SyncEnginePorts, type SyncStats, type SyncTask } from '../lib/sync/engine'
import type { AttentionItem } from '../lib/sync/attention'
import { SyncManifestManager } from '../lib/sync/manifest'
import { syncStatusTexts } from '../composables/syncStatus'
import { bridgeFs, serviceDrive, serviceTransfers, statOf } from '../lib/sync/servicePorts'
import type { ConflictStrategy, FolderPair, Id, SafetyBrakeSettings, SyncDirection, SyncMode } from '../lib/sync/types'
import { accountOf } from '../lib/accounts'
import { useAuthStore } from './auth'
import { useMaintenanceStore } from './maintenance'
import i18n from '../i18n'
import { registerLazyStore } from './lazy'

/** How often the views follow the engine while a pass runs. */
const PASS_REFRESH_MS = 250

export type { SyncTask, SyncConflict, MassDeletionAlert, SyncStats, AttentionItem }

/** The signed-in account, whose sync setup the engine works on. */
const signedInAccount = () => accountOf(useAuthStore().user)

/** The engine of this window over the shell's file system and the service client. */
export function programEnginePorts(): SyncEnginePorts {
  const fs = bridgeFs()
  // Only the main window writes the record; the tray window reads it (and
  // would otherwise overwrite the main window's newer entries).
  const readOnly = currentWindowKind() === 'tray'
  return {
    fs,
    drive: serviceDrive(() => api),
    transfers: serviceTransfers(),
    native: {
      setSyncBadge,
      setSyncBadgeWithStatus: async (path, status) => {
        const answer = await setSyncBadgeWithStatus(path, status)
        return answer && typeof answer === 'object' ? statOf(answer as Parameters<typeof statOf>[0]) : null
      },
      registerSyncRoot,
      unregisterSyncRoot,
    },
    manifestFor: (account) => new SyncManifestManager(null, { account, fs: readOnly ? null : fs, readOnly }),
    accountId: signedInAccount,
    isUnderMaintenance: () => {
      try {
        return useMaintenanceStore().isUnderMaintenance
      } catch {
        return false
      }
    },
  }
}

let portsFactory: () => SyncEnginePorts = programEnginePorts

/** Tests give the store an engine over their own ports. */
export function useSyncEnginePorts(factory: () => SyncEnginePorts): void {
  portsFactory = factory
}

const SUFFIX = '/Korvantis-Sync'
/** How many numbered neighbours of the default sync folder are tried when another account has it. */
const DEFAULT_ROOT_TRIES = 20

// Between the two windows: the main window's engine state, and the tray
// window's actions for it.
const STATE_EVENT = 'sync-engine-state'
const ACTION_EVENT = 'sync-engine-action'

interface EngineBroadcast {
  stats: SyncStats
  activeTasks: SyncTask[]
  conflicts: SyncConflict[]
  massDeletionAlert: MassDeletionAlert | null
  attention: AttentionItem[]
}

interface TrayAction {
  // 'report' asks only for the state: a tray page that starts late has missed what was sent before.
  action: 'report' | 'pause' | 'resume' | 'toggle' | 'syncNow' | 'syncPair' | 'confirmMassDeletion' | 'cancelMassDeletion' | 'resolveConflict'
  args?: unknown[]
}

export const useSyncStore = defineStore('sync', () => {
  const engine = markRaw(new SyncEngine(portsFactory()))
  const passesHere = currentWindowKind() !== 'tray'

  const syncEnabled = ref(false)
  const syncRoot = ref<string | null>(null)
  const syncMode = ref<SyncMode>('all')
  const selectedFolderIds = ref<Id[]>([])
  const folderPairs = ref<FolderPair[]>([])
  const conflictStrategy = ref<ConflictStrategy>('keep_both')
  const ignorePatterns = ref<string[]>([])
  const activeTasks = ref<SyncTask[]>([])
  const conflicts = ref<SyncConflict[]>([])
  const attention = shallowRef<AttentionItem[]>([])
  const stats = shallowRef<SyncStats>(engine.getStats())
  const massDeletionAlert = ref<MassDeletionAlert | null>(null)
  const maxConcurrentTransfers = ref(3)
  const safetyBrake = ref<SafetyBrakeSettings>(engine.getSafetyBrake())
  const wizardCompleted = ref(false)
  const isWizardOpen = ref(false)
  /** A folder the user chose that another account of this machine syncs; it was not taken. */
  const refusedFolder = ref<string | null>(null)

  function refresh(): void {
    const mirrored = passesHere ? null : remoteState.value
    syncEnabled.value = engine.getSyncEnabled()
    syncRoot.value = engine.getSyncRoot()
    syncMode.value = engine.getSyncMode()
    selectedFolderIds.value = [...engine.getSelectedFolderIds()]
    folderPairs.value = engine.getFolderPairs().map((p) => ({ ...p }))
    conflictStrategy.value = engine.getConflictStrategy()
    ignorePatterns.value = [...engine.getManifestManager().getIgnorePatterns()]
    activeTasks.value = (mirrored?.activeTasks ?? engine.getActiveTasks()).map((t) => ({ ...t }))
    conflicts.value = (mirrored?.conflicts ?? engine.getConflicts()).map((c) => ({ ...c }))
    attention.value = [...(mirrored?.attention ?? engine.getAttention())]
    stats.value = mirrored ? { ...engine.getStats(), ...mirrored.stats } : engine.getStats()
    const alert = mirrored ? mirrored.massDeletionAlert : engine.getMassDeletionAlert()
    massDeletionAlert.value = alert ? { ...alert, deletedPaths: [...alert.deletedPaths] } : null
    maxConcurrentTransfers.value = engine.getMaxConcurrentTransfers()
    safetyBrake.value = { ...engine.getSafetyBrake() }
    wizardCompleted.value = engine.getWizardCompleted()
  }
  // What the tray window shows of the main window's engine, sent with every
  // change there (the pause, tasks and conflicts live in memory only).
  const remoteState = shallowRef<EngineBroadcast | null>(null)

  // During a pass the engine reports every step of every transfer; the views
  // follow a few times a second, as repainting the window for each step cost
  // more than the transfers. Outside a pass every change shows at once.
  let refreshTimer: ReturnType<typeof setTimeout> | null = null
  function onEngineChange(): void {
    if (!engine.isReconciling) {
      if (refreshTimer !== null) clearTimeout(refreshTimer)
      refreshTimer = null
      refresh()
      return
    }
    refreshTimer ??= setTimeout(() => {
      refreshTimer = null
      refresh()
    }, PASS_REFRESH_MS)
  }
  engine.subscribe(onEngineChange)
  if (passesHere) engine.subscribe(() => broadcast())
  refresh()
  // The engine follows the session: a sign-out stops sync at once, and the
  // account that signs in gets its own setup, with automatic sync running
  // again when that setup is complete.
  const syncReady = () => engine.getSyncEnabled() && engine.getWizardCompleted() && !!engine.getSyncRoot()
  function syncAutomatically(passNow: boolean): void {
    if (!passesHere || !syncReady()) return
    engine.startPeriodicSync()
    if (passNow) void engine.triggerReconcile()
  }
  watch(
    signedInAccount,
    (account) => {
      refusedFolder.value = null
      const over = engine.switchAccount(account)
      refresh()
      void over.then(() => {
        if (engine.getManifestManager().account === account) syncAutomatically(true)
      })
    },
    { flush: 'sync' },
  )
  syncAutomatically(false)

  if (!passesHere) {
    // The tray window shows what the main window's engine records.
    globalThis.window?.addEventListener?.('storage', (event: StorageEvent) => {
      if (event.key === null || event.key !== engine.getManifestManager().storageKey) return
      engine.getManifestManager().reloadFromStorage()
      refresh()
    })
    listen<EngineBroadcast>(STATE_EVENT, (state) => {
      if (!state || typeof state !== 'object') return
      remoteState.value = state
      refresh()
    })
    // The tray's page loads when the tray is first opened: what the main
    // window's engine holds in memory (the pause, the tasks, the conflicts)
    // is asked for at once.
    void act('report').catch(() => {})
  } else {
    // The tray window's actions, carried out here.
    listen<TrayAction>(ACTION_EVENT, (message) => {
      if (!message || typeof message !== 'object') return
      trayMessages++
      unheard = false
      void runAction(message).catch((error) => console.error('[SyncStore] Tray action failed:', error))
      broadcast(true)
    })
  }

  // The state is sent only while a tray page may hear it: a pass changes it
  // several times a second, and writing out its tasks cost the page more than
  // many a transfer. The shell answers whether any page heard; a tray page
  // that starts listening says so with its first message, which starts the
  // sending again.
  let unheard = false
  let trayMessages = 0
  let broadcastTimer: ReturnType<typeof setTimeout> | null = null
  function broadcast(now = false): void {
    if (!passesHere || unheard) return
    const send = () => {
      broadcastTimer = null
      if (unheard) return
      const state: EngineBroadcast = {
        stats: engine.getStats(),
        activeTasks: engine.getActiveTasks(),
        conflicts: engine.getConflicts(),
        massDeletionAlert: engine.getMassDeletionAlert(),
        attention: engine.getAttention(),
      }
      const since = trayMessages
      invokeFacility<boolean | null>('event', 'emit', { event: STATE_EVENT, payload: state })
        .then((heard) => {
          // A tray message since this was sent means a tray page listens now.
          if (heard === false && since === trayMessages) unheard = true
        })
        .catch(() => {})
    }
    if (now) return send()
    broadcastTimer ??= setTimeout(send, 250)
  }

  async function runAction(message: TrayAction): Promise<void> {
    const [a, b] = message.args ?? []
    switch (message.action) {
      case 'pause':
        return engine.pause()
      case 'resume':
        return engine.resume()
      case 'toggle':
        return engine.getStats().isPaused ? engine.resume() : engine.pause()
      case 'syncNow':
        return engine.triggerReconcile()
      case 'syncPair':
        return engine.syncFolderPair(String(a))
      case 'confirmMassDeletion':
        return engine.confirmMassDeletion(String(a))
      case 'cancelMassDeletion':
        return engine.cancelMassDeletion(String(a))
      case 'resolveConflict':
        return engine.resolveConflict(String(a), b as 'cloud' | 'local' | 'both')
    }
  }

  /** Here in the main window; from the tray, sent to the main window. */
  function act(action: TrayAction['action'], ...args: unknown[]): Promise<void> {
    if (passesHere) return runAction({ action, args })
    return invokeFacility<null>('event', 'emit', { event: ACTION_EVENT, payload: { action, args } }).then(() => undefined)
  }

  const isSyncing = computed(() => stats.value.isSyncing)
  const isPaused = computed(() => stats.value.isPaused)
  const hasConflicts = computed(() => conflicts.value.length > 0)
  const hasMassDeletionAlert = computed(() => massDeletionAlert.value !== null)
  const { statusLabel, statusColor } = syncStatusTexts({ syncEnabled, massDeletionAlert, conflicts, stats })

  const after = <A extends unknown[], R>(fn: (...args: A) => R) =>
    (...args: A): R => {
      const result = fn(...args)
      if (result instanceof Promise) return result.finally(refresh) as R
      refresh()
      return result
    }

  async function getDefaultSyncRootPath(): Promise<string | null> {
    let lastError: unknown = null
    for (const [dir, suffix] of [
      ['home', ''],
      ['document', ''],
      ['download', SUFFIX],
    ] as const) {
      try {
        const base = await paths.resolveDirectory(dir)
        if (!base) continue
        const path = base + suffix
        return notOfOtherAccount(path.endsWith(SUFFIX) ? path : path.replace(/\/+$/, '') + '/Korvantis')
      } catch (error) {
        lastError = error
      }
    }
    if (lastError) console.warn('[SyncStore] Could not auto-detect home/document dir for sync root:', lastError)
    return null
  }

  /** The default folder, or its first numbered neighbour that no other account of this machine syncs. */
  function notOfOtherAccount(path: string): string | null {
    for (let n = 1; n <= DEFAULT_ROOT_TRIES; n++) {
      const candidate = n === 1 ? path : `${path}-${n}`
      if (!folderOfOtherAccount(candidate)) return candidate
    }
    return null
  }

  /** Whether another account of this machine syncs this folder, a folder inside it or one around it. */
  function folderOfOtherAccount(path: string | null | undefined): boolean {
    return !!path && engine.getManifestManager().folderOfOtherAccount(path) !== null
  }

  /** Gives false, and notes the folder for the views, when another account of this machine syncs it. */
  async function setSyncRoot(path: string | null): Promise<boolean> {
    if (path && folderOfOtherAccount(path)) {
      refusedFolder.value = path
      return false
    }
    refusedFolder.value = null
    if (path) await makeDirectory(path).catch(() => {})
    await engine.setSyncRoot(path)
    return true
  }

  async function initDefaultSyncRoot(force = false): Promise<void> {
    if (engine.getSyncRoot() || !(engine.getSyncEnabled() || force)) return
    const path = await getDefaultSyncRootPath()
    if (path) await setSyncRoot(path)
  }

  async function browseSyncRoot(): Promise<void> {
    try {
      const picked = await pickFolder({
        title: i18n.global.t('settings.sync_tab.select_sync_folder_title'),
        defaultPath: engine.getSyncRoot() ?? undefined,
      })
      const path = Array.isArray(picked) ? picked[0] : picked
      if (path) await setSyncRoot(path)
    } catch (error) {
      console.error('[SyncStore] Error browsing sync path:', error)
    }
  }

  async function browseFolder(startPath?: string): Promise<string | null> {
    try {
      const picked = await pickFolder({ title: i18n.global.t('settings.sync_tab.select_folder_title'), defaultPath: startPath })
      return (Array.isArray(picked) ? picked[0] : picked) ?? null
    } catch (error) {
      console.error('[SyncStore] Error browsing folder:', error)
      return null
    }
  }

  function isFolderSelected(id: Id | null | undefined): boolean {
    if (id === null || id === undefined) return false
    return engine.getSelectedFolderIds().map(String).includes(String(id))
  }

  function toggleSelectedFolderId(id: Id): void {
    const ids = engine.getSelectedFolderIds().map(String)
    const text = String(id)
    engine.setSelectedFolderIds(ids.includes(text) ? ids.filter((i) => i !== text) : [...ids, text])
  }

  function addFolderPair(
    localPath: string,
    remoteFolderId: Id | null = null,
    remoteFolderName = '',
    direction: SyncDirection = 'two_way',
    enabled = true,
  ): FolderPair {
    const suffix = Array.from({ length: 5 }, () => Math.floor(Math.random() * 36).toString(36)).join('')
    const pair: FolderPair = {
      id: `pair-${Date.now()}-${suffix}`,
      localPath,
      remoteFolderId: remoteFolderId ?? null,
      remoteFolderName: remoteFolderName || 'Remote Folder',
      syncDirection: direction || 'two_way',
      enabled: enabled ?? true,
      lastSyncedAt: null,
      status: 'idle',
      itemCount: 0,
      errorMessage: null,
    }
    engine.addFolderPair(pair)
    return pair
  }

  function triggerSyncNow(): Promise<void> {
    return act('syncNow')
  }

  function completeSetupWizard(): void {
    engine.setWizardCompleted(true)
    isWizardOpen.value = false
    if (engine.getSyncEnabled() && passesHere) void engine.triggerReconcile()
  }

  return {
    engine,
    syncEnabled,
    syncRoot,
    syncMode,
    selectedFolderIds,
    folderPairs,
    conflictStrategy,
    ignorePatterns,
    activeTasks,
    conflicts,
    attention,
    stats,
    massDeletionAlert,
    maxConcurrentTransfers,
    safetyBrake,
    wizardCompleted,
    isWizardOpen,
    refusedFolder,
    isSyncing,
    isPaused,
    hasConflicts,
    hasMassDeletionAlert,
    statusLabel,
    statusColor,
    refresh,
    getDefaultSyncRootPath: after(getDefaultSyncRootPath),
    initDefaultSyncRoot: after(initDefaultSyncRoot),
    setSyncRoot: after(setSyncRoot),
    clearSyncRoot: after(() => setSyncRoot(null)),
    browseSyncRoot: after(browseSyncRoot),
    browseFolder: after(browseFolder),
    setSyncEnabled: after((flag: boolean) => engine.setSyncEnabled(flag)),
    setSyncMode: after((mode: SyncMode) => engine.setSyncMode(mode)),
    setSelectedFolderIds: after((ids: Id[]) => engine.setSelectedFolderIds(ids)),
    setConflictStrategy: after((s: ConflictStrategy) => engine.setConflictStrategy(s)),
    setIgnorePatterns: after((patterns: string[]) => engine.setIgnorePatterns(patterns)),
    setMaxConcurrentTransfers: after((n: number) => engine.setMaxConcurrentTransfers(n)),
    setSafetyBrake: after((s: SafetyBrakeSettings) => engine.setSafetyBrake(s)),
    isFolderSelected,
    folderOfOtherAccount,
    toggleSelectedFolderId: after(toggleSelectedFolderId),
    addFolderPair: after(addFolderPair),
    updateFolderPair: after((id: string, patch: Partial<FolderPair>) => engine.updateFolderPair(id, patch)),
    removeFolderPair: after((id: string) => engine.removeFolderPair(id)),
    toggleFolderPair: after((id: string) => {
      const pair = engine.getFolderPair(id)
      if (pair) engine.updateFolderPair(id, { enabled: !pair.enabled })
    }),
    syncPairNow: after((id: string) => act('syncPair', id)),
    openSetupWizard: () => void (isWizardOpen.value = true),
    closeSetupWizard: () => void (isWizardOpen.value = false),
    completeSetupWizard: after(completeSetupWizard),
    confirmMassDeletion: after((id: string) => act('confirmMassDeletion', id)),
    cancelMassDeletion: after((id: string) => act('cancelMassDeletion', id)),
    triggerSyncNow: after(triggerSyncNow),
    pauseSync: after(() => act('pause')),
    resumeSync: after(() => act('resume')),
    togglePauseResume: after(() => act('toggle')),
    resolveConflict: after((id: string, choice: 'cloud' | 'local' | 'both') => act('resolveConflict', id, choice)),
    handleRealtimeEvent: (event: { type?: string; event?: string }) => {
      if (passesHere) engine.handleRemoteEvent(event)
    },
  }
})

// Code that loads this store on first use finds it through ./lazy.
registerLazyStore('sync', useSyncStore)

import { defineStore } from 'pinia'
import { ref } from 'vue'
import { pickFolder } from '../native/shell'
import { translate } from '../i18n'
import { describeError } from '../lib/scrub'

export interface SyncEngineHandle {
  startPeriodicSync(intervalMs: number): void
  stopPeriodicSync(): void
  triggerReconcile(): Promise<void>
}

export type SyncMode = 'all' | 'selective'
export type SyncDirection = 'two_way' | 'upload_only' | 'download_only'
export type ConflictStrategy = 'keep_both' | 'prefer_cloud' | 'prefer_local'
export type FolderId = string | number

export interface SafetyBrakeSettings {
  enabled: boolean
  maxDeletedFilesThreshold: number
  maxDeletedPercentThreshold: number
}

export interface FolderPair {
  id: string
  localPath: string
  remoteFolderId: FolderId | null
  remoteFolderName: string
  syncDirection: SyncDirection
  enabled: boolean
  lastSyncedAt: number | null
  status: 'idle' | 'syncing' | 'error'
  itemCount: number
  errorMessage?: string | null
}

// The sync engine and its configuration arrive with two-way sync. Until
// then sync is off, which is also the state of a fresh installation, and the
// engine handle runs no passes; the configuration is kept for this window
// only.
class IdleEngine implements SyncEngineHandle {
  periodicMs: number | null = null
  startPeriodicSync(intervalMs: number): void {
    this.periodicMs = intervalMs
  }
  stopPeriodicSync(): void {
    this.periodicMs = null
  }
  async triggerReconcile(): Promise<void> {}
}

export const useSyncStore = defineStore('sync', () => {
  const syncEnabled = ref(false)
  const wizardCompleted = ref(false)
  const syncRoot = ref<string | null>(null)
  const syncMode = ref<SyncMode>('all')
  const selectedFolderIds = ref<FolderId[]>([])
  const folderPairs = ref<FolderPair[]>([])
  const conflictStrategy = ref<ConflictStrategy>('keep_both')
  const ignorePatterns = ref<string[]>([])
  const safetyBrake = ref<SafetyBrakeSettings>({ enabled: true, maxDeletedFilesThreshold: 10, maxDeletedPercentThreshold: 50 })
  const isWizardOpen = ref(false)
  const engine: SyncEngineHandle = new IdleEngine()

  async function choose(title: string, start: string | null | undefined, failure: string): Promise<string | null> {
    try {
      const chosen = await pickFolder({ title: translate(title), ...(start ? { defaultPath: start } : {}) })
      const path = Array.isArray(chosen) ? chosen[0] : chosen
      return typeof path === 'string' && path ? path : null
    } catch (error) {
      console.error(failure, describeError(error))
      return null
    }
  }

  async function browseSyncRoot(): Promise<void> {
    const path = await choose('settings.sync_tab.select_sync_folder_title', syncRoot.value, '[SyncStore] Error browsing sync path:')
    if (path) syncRoot.value = path
  }

  function addFolderPair(
    localPath: string,
    remoteFolderId: FolderId | null = null,
    remoteFolderName = '',
    syncDirection: SyncDirection = 'two_way',
    enabled = true,
  ): FolderPair {
    const pair: FolderPair = {
      id: `pair-${Date.now()}-${Math.random().toString(36).slice(2, 7).padEnd(5, '0')}`,
      localPath,
      remoteFolderId: remoteFolderId ?? null,
      remoteFolderName: remoteFolderName || 'Remote Folder',
      syncDirection: syncDirection || 'two_way',
      enabled,
      lastSyncedAt: null,
      status: 'idle',
      itemCount: 0,
      errorMessage: null,
    }
    folderPairs.value = [...folderPairs.value, pair]
    return pair
  }

  const ids = () => selectedFolderIds.value.map(String)

  return {
    syncEnabled,
    wizardCompleted,
    syncRoot,
    syncMode,
    selectedFolderIds,
    folderPairs,
    conflictStrategy,
    ignorePatterns,
    safetyBrake,
    isWizardOpen,
    engine,
    openSetupWizard: () => void (isWizardOpen.value = true),
    closeSetupWizard: () => void (isWizardOpen.value = false),
    initDefaultSyncRoot: async (_force = false) => {},
    setSyncEnabled: (v: boolean) => void (syncEnabled.value = v),
    setSyncRoot: async (path: string | null) => void (syncRoot.value = path),
    clearSyncRoot: async () => void (syncRoot.value = null),
    browseSyncRoot,
    browseFolder: (start?: string | null) => choose('settings.sync_tab.select_folder_title', start, '[SyncStore] Error browsing folder:'),
    setSyncMode: (v: SyncMode) => void (syncMode.value = v),
    setSelectedFolderIds: (v: FolderId[]) => void (selectedFolderIds.value = [...v]),
    isFolderSelected: (id: FolderId | null | undefined) => id != null && ids().includes(String(id)),
    toggleSelectedFolderId: (id: FolderId) => {
      const key = String(id)
      selectedFolderIds.value = ids().includes(key) ? ids().filter((k) => k !== key) : [...ids(), key]
    },
    setConflictStrategy: (v: ConflictStrategy) => void (conflictStrategy.value = v),
    setIgnorePatterns: (v: string[]) => void (ignorePatterns.value = [...v]),
    setSafetyBrake: (v: SafetyBrakeSettings) => void (safetyBrake.value = { ...v }),
    addFolderPair,
    updateFolderPair: (id: string, patch: Partial<FolderPair>) => {
      folderPairs.value = folderPairs.value.map((p) => (p.id === id ? { ...p, ...patch } : p))
    },
    removeFolderPair: (id: string) => void (folderPairs.value = folderPairs.value.filter((p) => p.id !== id)),
    toggleFolderPair: (id: string) => {
      folderPairs.value = folderPairs.value.map((p) => (p.id === id ? { ...p, enabled: !p.enabled } : p))
    },
    syncPairNow: async (_id: string) => {},
    triggerSyncNow: () => engine.triggerReconcile(),
  }
})

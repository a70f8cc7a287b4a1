// A `sync` store for view tests: the state the views read, set by the test,
// and every action recorded in order. Made before the view mounts, it is the
// store the view's `useSyncStore()` finds under the same id.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { syncStatusTexts } from '../composables/syncStatus'
import type { AttentionItemView, MassDeletionAlertView, SyncConflictView, SyncStatsView, SyncTaskView } from '../components/sync/syncView'

export type FakeCall = [string, ...unknown[]]

export const useFakeSyncStore = defineStore('sync', () => {
  const calls = ref<FakeCall[]>([])
  const record = (name: string, ...args: unknown[]) => void calls.value.push([name, ...args])
  const syncEnabled = ref(true)
  const syncRoot = ref<string | null>(null)
  const syncMode = ref('all')
  const selectedFolderIds = ref<Array<string | number>>([])
  const activeTasks = ref<SyncTaskView[]>([])
  const conflicts = ref<SyncConflictView[]>([])
  const attention = ref<AttentionItemView[]>([])
  const folderPairs = ref<{ id: string; localPath: string }[]>([])
  const massDeletionAlert = ref<MassDeletionAlertView | null>(null)
  const isWizardOpen = ref(false)
  const wizardCompleted = ref(false)
  const lastFullSyncAt = ref<number | null>(null)
  const stats = ref<SyncStatsView>({ totalSyncedFiles: 0, totalSyncedFolders: 0, totalSyncedBytes: 0, pendingCount: 0, currentSpeed: '0 B/s', isPaused: false, isSyncing: false })
  const defaultRoot = ref<string | null>('/home/user/Korvantis')
  const picked = ref<string | null>(null)
  /** Conflict ids whose resolution fails. */
  const failing = ref<string[]>([])
  /** Folders that another account of the machine syncs. */
  const otherAccountFolders = ref<string[]>([])

  const isSyncing = computed(() => stats.value.isSyncing)
  const isPaused = computed(() => stats.value.isPaused)
  const hasConflicts = computed(() => conflicts.value.length > 0)
  const hasMassDeletionAlert = computed(() => massDeletionAlert.value !== null)
  const { statusLabel, statusColor } = syncStatusTexts({ syncEnabled, massDeletionAlert, conflicts, stats })

  return {
    engine: { getManifestManager: () => ({ getManifest: () => ({ lastFullSyncAt: lastFullSyncAt.value }) }) },
    calls,
    failing,
    otherAccountFolders,
    defaultRoot,
    picked,
    syncEnabled,
    syncRoot,
    syncMode,
    selectedFolderIds,
    activeTasks,
    conflicts,
    attention,
    folderPairs,
    massDeletionAlert,
    isWizardOpen,
    wizardCompleted,
    lastFullSyncAt,
    stats,
    isSyncing,
    isPaused,
    hasConflicts,
    hasMassDeletionAlert,
    statusLabel,
    statusColor,
    getDefaultSyncRootPath: async () => defaultRoot.value,
    folderOfOtherAccount: (path: string | null | undefined) => otherAccountFolders.value.includes((path ?? '').trim()),
    setSyncRoot: async (path: string | null) => {
      record('setSyncRoot', path)
      syncRoot.value = path
      return true
    },
    clearSyncRoot: async () => {
      record('clearSyncRoot')
      syncRoot.value = null
      return true
    },
    browseFolder: async (start?: string) => {
      record('browseFolder', start ?? null)
      return picked.value
    },
    setSyncEnabled: (on: boolean) => {
      record('setSyncEnabled', on)
      syncEnabled.value = on
    },
    setSyncMode: (mode: string) => {
      record('setSyncMode', mode)
      syncMode.value = mode
    },
    setSelectedFolderIds: (ids: Array<string | number>) => {
      record('setSelectedFolderIds', ids)
      selectedFolderIds.value = ids
    },
    addFolderPair: (...args: unknown[]) => record('addFolderPair', ...args),
    openSetupWizard: () => void (isWizardOpen.value = true),
    closeSetupWizard: () => {
      record('closeSetupWizard')
      isWizardOpen.value = false
    },
    completeSetupWizard: () => {
      record('completeSetupWizard')
      wizardCompleted.value = true
      isWizardOpen.value = false
    },
    confirmMassDeletion: async (id: string) => {
      record('confirmMassDeletion', id)
      massDeletionAlert.value = null
    },
    cancelMassDeletion: (id: string) => {
      record('cancelMassDeletion', id)
      massDeletionAlert.value = null
    },
    triggerSyncNow: async () => record('triggerSyncNow'),
    pauseSync: () => record('pauseSync'),
    togglePauseResume: () => record('togglePauseResume'),
    resolveConflict: async (id: string, choice: string) => {
      record('resolveConflict', id, choice)
      await Promise.resolve()
      if (failing.value.includes(id)) throw new Error('resolution failed')
      conflicts.value = conflicts.value.filter((c) => c.id !== id)
    },
  }
})

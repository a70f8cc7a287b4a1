// The sync store's status line and colour, from its own state.
import { computed, type Ref } from 'vue'
import { translate } from '../i18n'
import { syncStatusOf } from '../lib/sync/status'

export interface SyncStatusSources {
  syncEnabled: Ref<boolean>
  massDeletionAlert: Ref<unknown>
  conflicts: Ref<readonly unknown[]>
  stats: Ref<{ isPaused: boolean; isSyncing: boolean; pendingCount: number; attentionCount?: number }>
}

export function syncStatusTexts(s: SyncStatusSources) {
  const status = computed(() =>
    syncStatusOf({
      syncEnabled: s.syncEnabled.value,
      hasMassDeletionAlert: s.massDeletionAlert.value !== null,
      isPaused: s.stats.value.isPaused,
      conflictCount: s.conflicts.value.length,
      isSyncing: s.stats.value.isSyncing,
      pendingCount: s.stats.value.pendingCount,
      attentionCount: s.stats.value.attentionCount ?? 0,
    }),
  )
  return {
    statusLabel: computed(() => translate(status.value.key, status.value.args)),
    statusColor: computed(() => status.value.color),
  }
}

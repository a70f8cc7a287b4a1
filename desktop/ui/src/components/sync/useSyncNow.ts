// Sync Now as the sync views offer it: where the engine would start no pass
// (sync off, paused, no folder), the button says why instead of doing nothing.
// The reason stays shown while it holds and goes once it is mended.
import { computed, ref } from 'vue'
import { useI18n } from 'vue-i18n'
import { syncNowHold, type SyncNowHold } from '../../lib/sync/status'
import type { SyncView } from './syncView'

export function useSyncNow(sync: SyncView) {
  const { t } = useI18n()
  const asked = ref<SyncNowHold | null>(null)
  const hold = computed(() => syncNowHold(sync))
  const notice = computed(() => (asked.value && asked.value === hold.value ? t(`feedback.sync_now.${asked.value}`) : ''))
  function syncNow(): void {
    asked.value = hold.value
    if (!hold.value) void sync.triggerSyncNow()
  }
  return { syncNow, notice }
}

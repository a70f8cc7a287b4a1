import { defineStore } from 'pinia'
import { ref } from 'vue'

export interface SyncEngineHandle {
  startPeriodicSync(intervalMs: number): void
  stopPeriodicSync(): void
  triggerReconcile(): Promise<void>
}

// The sync engine and its configuration arrive with two-way sync. Until
// then sync is off, which is also the state of a fresh installation, and the
// engine handle runs no passes.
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
  const isWizardOpen = ref(false)
  const engine: SyncEngineHandle = new IdleEngine()

  return {
    syncEnabled,
    wizardCompleted,
    syncRoot,
    isWizardOpen,
    engine,
    openSetupWizard: () => void (isWizardOpen.value = true),
    closeSetupWizard: () => void (isWizardOpen.value = false),
  }
})

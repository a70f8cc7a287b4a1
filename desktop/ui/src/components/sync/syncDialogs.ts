// Which sync dialog of the drive manager is open. The sidebar's pill, the
// activity view and the menu open them from different places.
import { reactive } from 'vue'
import { openSettings } from '../../composables/settingsWindow'

export const syncDialogs = reactive({ activity: false, conflicts: false })

export function openSyncActivity(): void {
  syncDialogs.conflicts = false
  syncDialogs.activity = true
}

export function openSyncConflicts(): void {
  syncDialogs.activity = false
  syncDialogs.conflicts = true
}

/** The settings window on its sync tab; without one, the activity view, which holds sync's own controls. */
export function openSyncSettings(): void {
  syncDialogs.activity = false
  syncDialogs.conflicts = false
  if (!openSettings('sync')) openSyncActivity()
}

// The drive manager's settings window registers how it opens here, so that
// the sync views and the menu can open it on a tab without importing it. No
// settings button is shown while nothing is registered.
import { computed, shallowRef } from 'vue'

export type SettingsTab = 'downloads' | 'sync' | 'transfers' | 'system'
type Opener = (tab?: SettingsTab) => void

const opener = shallowRef<Opener | null>(null)

/** Gives the function that takes the registration back. */
export function registerSettingsOpener(open: Opener): () => void {
  opener.value = open
  return () => {
    if (opener.value === open) opener.value = null
  }
}

export const canOpenSettings = computed(() => opener.value !== null)

/** Opens the settings on `tab`; false when there is no settings window to open. */
export function openSettings(tab?: SettingsTab): boolean {
  if (!opener.value) return false
  opener.value(tab)
  return true
}

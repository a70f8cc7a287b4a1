// The drive manager's way into the locked vault with biometrics alone: the
// PIN kept on this device, after a passed check, unlocks the vault; without
// it (cancelled, nothing kept, a failed check) the keypad opens instead, with
// the reason when the check failed.

import { ref } from 'vue'
import { biometricFailureText } from '../../lib/vault/biometricMessages'
import { loadVaultBiometrics } from '../../lib/vault/loadBiometrics'
import { i18n } from '../../i18n'
import { useDriveStore } from '../../stores/drive'

export interface DirectUnlockViews {
  /** The vault is open: show its section. */
  opened(): void
  /** Fall back to the keypad; `notice` says why ('' when nothing needs saying). */
  keypad(notice: string): void
}

export function useDirectBiometricUnlock(views: DirectUnlockViews) {
  const drive = useDriveStore()
  // One at a time: a second press while a check runs does nothing.
  const busy = ref(false)
  const t = (key: string, values: Record<string, unknown> = {}) => i18n.global.t(key, values)

  async function unlock(): Promise<void> {
    if (busy.value) return
    busy.value = true
    try {
      const pin = await (await loadVaultBiometrics()).unlockVaultWithBiometrics()
      if (!pin) return views.keypad('')
      // As after the keypad: an answer that did not unlock shows the section locked.
      await drive.unlockVault(pin)
      views.opened()
    } catch (e) {
      console.error('Direct biometric unlock error:', e instanceof Error ? e.message : 'unknown error')
      views.keypad(biometricFailureText(e, t, e instanceof Error ? e.message : ''))
    } finally {
      busy.value = false
    }
  }

  return { unlock }
}

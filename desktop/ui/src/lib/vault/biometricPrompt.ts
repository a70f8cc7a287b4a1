// The prompt of a running biometric check. This platform's shell draws none
// (the macOS one is the system's): it tells the page each step of the check
// instead, and the page shows them until the check ends.

import { reactive } from 'vue'
import { listen } from '../../core/bridge'
import { biometry } from '../../native/facilities'

export interface BiometricPromptState {
  /** "waiting", a request for another try ("retry-scan", ...), or null when no check runs. */
  step: string | null
  /** Why the check is asked for, as the caller gave it. */
  reason: string
}

export const biometricPrompt = reactive<BiometricPromptState>({ step: null, reason: '' })

export function cancelBiometricCheck(): void {
  biometry.cancel().catch(() => {})
}

let watching = false

/**
 * Follows the shell's checks from now on (once per window). While one runs,
 * the window's keys belong to the prompt, as a system prompt's would: Escape
 * cancels the check, and no key reaches the views below. The listener is
 * taken before any view's, so that it comes first.
 */
export function watchBiometricPrompt(): void {
  if (watching) return
  watching = true
  listen<{ step?: unknown; reason?: unknown }>('biometry-prompt', (payload) => {
    const step = typeof payload?.step === 'string' ? payload.step : 'ended'
    if (step === 'ended') {
      biometricPrompt.step = null
      return
    }
    biometricPrompt.step = step
    if (typeof payload?.reason === 'string') biometricPrompt.reason = payload.reason
  })
  window.addEventListener(
    'keydown',
    (e) => {
      if (!biometricPrompt.step) return
      if (e.key === 'Escape') cancelBiometricCheck()
      e.preventDefault()
      e.stopImmediatePropagation()
    },
    true,
  )
}

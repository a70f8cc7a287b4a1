// The keypad of the vault dialog as a state machine: digits fill the PIN
// (and in set-up its confirmation), the fourth digit submits or moves on,
// backspace steps back.

export type KeypadMode = 'unlock' | 'setup'

export interface KeypadState {
  mode: KeypadMode
  pin: string
  confirm: string
  confirming: boolean
}

export type Submit = 'unlock' | 'setup' | null

export const PIN_LENGTH = 4

export function startKeypad(mode: KeypadMode): KeypadState {
  return { mode, pin: '', confirm: '', confirming: false }
}

/** A digit key; answers the next state and what, if anything, to submit. */
export function pressDigit(s: KeypadState, digit: string): { state: KeypadState; submit: Submit } {
  if (!/^[0-9]$/.test(digit)) return { state: s, submit: null }
  if (s.confirming) {
    if (s.confirm.length >= PIN_LENGTH) return { state: s, submit: null }
    const confirm = s.confirm + digit
    return { state: { ...s, confirm }, submit: confirm.length === PIN_LENGTH ? 'setup' : null }
  }
  if (s.pin.length >= PIN_LENGTH) return { state: s, submit: null }
  const pin = s.pin + digit
  if (pin.length < PIN_LENGTH) return { state: { ...s, pin }, submit: null }
  if (s.mode === 'setup') return { state: { ...s, pin, confirming: true }, submit: null }
  return { state: { ...s, pin }, submit: 'unlock' }
}

export function pressBackspace(s: KeypadState): KeypadState {
  if (s.confirming) return s.confirm ? { ...s, confirm: s.confirm.slice(0, -1) } : { ...s, confirming: false }
  return { ...s, pin: s.pin.slice(0, -1) }
}

/** The entry being typed, whose length the dots show. */
export const typedEntry = (s: KeypadState) => (s.confirming ? s.confirm : s.pin)

// What the user reads about a biometric check: the shell's answers carry a
// word for what happened (its sentence is for the log), turned here into
// catalogue texts.

type Translate = (key: string, values?: Record<string, unknown>) => string

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : '')

/** Catalogue keys by the word a failed check's text starts with. */
const FAILURES: Record<string, string> = {
  biometryNoMatch: 'vault_biometrics.failure_no_match',
  biometryTimeout: 'vault_biometrics.failure_timeout',
  biometryBusy: 'vault_biometrics.failure_busy',
  biometryUnavailable: 'vault_biometrics.failure_unavailable',
  biometryFailed: 'vault_biometrics.failure_reader',
}

/** Catalogue keys by why biometrics are unavailable. */
const UNAVAILABLE: Record<string, string> = {
  'no-service': 'vault_biometrics.unavailable_no_service',
  'no-reader': 'vault_biometrics.unavailable_no_reader',
  'no-finger': 'vault_biometrics.unavailable_no_finger',
  'not-permitted': 'vault_biometrics.unavailable_not_permitted',
}

/** Catalogue keys of what the reader asks for while a check runs. */
export const PROMPT_STEPS: Record<string, string> = {
  waiting: 'vault_biometrics.prompt_waiting',
  'retry-scan': 'vault_biometrics.prompt_retry_scan',
  'swipe-too-short': 'vault_biometrics.prompt_swipe_too_short',
  'finger-not-centered': 'vault_biometrics.prompt_not_centered',
  'remove-and-retry': 'vault_biometrics.prompt_remove_and_retry',
}

/**
 * The text of a failed check or enrolment: by its word when the shell gave
 * one, else `fallback` ("{label} verification failed." where the caller has
 * no text of its own).
 */
export function biometricFailureText(e: unknown, t: Translate, fallback: string): string {
  const text = errorText(e)
  const word = /^([A-Za-z]+):/.exec(text)?.[1] ?? ''
  if (FAILURES[word]) return t(FAILURES[word])
  if (/userCancel|Canceled|canceled|enrollment cancelled/.test(text)) return t('vault_biometrics.failure_cancelled')
  return fallback
}

/** Why biometrics cannot be used here, or null when the shell gave no reason. */
export function biometricUnavailableText(reason: string | undefined, t: Translate): string | null {
  return reason && UNAVAILABLE[reason] ? t(UNAVAILABLE[reason]) : null
}

// The texts a failed service call shows.

import { describeError } from './scrub'

/** The service's own `message` of an error answer, if it gave one. */
export function serviceMessage(error: unknown): string | null {
  const data = (error as { response?: { data?: unknown } } | null)?.response?.data
  const message = data && typeof data === 'object' ? (data as { message?: unknown }).message : undefined
  return typeof message === 'string' && message ? message : null
}

/** A failure for the log: its status, address and message, never its body or headers. */
export function logFailure(prefix: string, error: unknown): void {
  console.error(prefix, describeError(error))
}

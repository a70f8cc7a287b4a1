// The rules of a public share link: which share is the public link, how its
// expiry is shown and chosen, and what an update sends.

export interface Share {
  id: number | string
  token?: string | null
  permission?: string | null
  password?: string | null
  expires_at?: string | null
  user_id?: number | string | null
  is_active?: boolean | null
}

export type ExpiryChoice = 'never' | '24h' | '7d' | '30d'
export const EXPIRY_CHOICES: readonly ExpiryChoice[] = ['never', '24h', '7d', '30d']

/** Passwords shorter than this are not sent while the user types. */
export const MIN_PASSWORD_LENGTH = 4

/** The shares of an entry, from either form the service answers. */
export function sharesOf(body: unknown): Share[] {
  const list = Array.isArray(body) ? body : (body as { shares?: unknown } | null)?.shares
  return Array.isArray(list) ? list.filter((s): s is Share => !!s && typeof s === 'object') : []
}

/** The first share that is a live public link: not for a particular user, with a token, not disabled. */
export function pickPublicLink(shares: readonly Share[]): Share | null {
  return shares.find((s) => (s.user_id === null || s.user_id === undefined) && !!s.token && s.is_active !== false) ?? null
}

/** The choice that shows a link's expiry: by the hours left, rounded up to the next choice. */
export function expiryChoiceFor(expiresAt: string | null | undefined, now: number): ExpiryChoice {
  if (!expiresAt) return 'never'
  const at = Date.parse(expiresAt)
  if (!Number.isFinite(at)) return 'never'
  const hours = (at - now) / 3_600_000
  if (hours <= 25) return '24h'
  if (hours <= 169) return '7d'
  return '30d'
}

/** The expiry a choice sets, from now: 24 hours, or 7 or 30 calendar days in local time. */
export function expiryFor(choice: ExpiryChoice, now: number): string | null {
  if (choice === 'never') return null
  const at = new Date(now)
  if (choice === '24h') at.setTime(now + 24 * 3_600_000)
  else at.setDate(at.getDate() + (choice === '7d' ? 7 : 30))
  return at.toISOString()
}

/** The body of a settings update. A switched-on but empty password leaves the password as it is. */
export function shareUpdateBody(state: { expiry: ExpiryChoice; passwordOn: boolean; password: string }, now: number): Record<string, unknown> {
  const body: Record<string, unknown> = { permission: 'view', expires_at: expiryFor(state.expiry, now) }
  const password = state.password.trim()
  if (!state.passwordOn) body.remove_password = true
  else if (password) body.password = password
  return body
}

/** Whether a typed password is sent when the pause ends: cleared, or long enough. */
export function passwordReadyToSend(text: string): boolean {
  const trimmed = text.trim()
  return trimmed.length === 0 || trimmed.length >= MIN_PASSWORD_LENGTH
}

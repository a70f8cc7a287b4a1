// The shapes of the service's sign-in answers, user records and client
// settings, read defensively: any of them may be malformed.

export interface BroadcastSettings {
  enabled?: boolean
  driver?: string
  [driver: string]: unknown
}

export interface ClientSettings {
  registration_enabled: boolean
  social_google_enabled: boolean
  social_apple_enabled: boolean
  social_facebook_enabled: boolean
  social_twitter_enabled: boolean
  social_google_client_id: string | null
  active_seasonal_effect: string
  maintenance_mode: boolean
  maintenance_message: string | null
  broadcast: BroadcastSettings | null
  posthog_api_key: string | null
  posthog_host: string | null
}

export interface UserRecord {
  id: number
  email?: string
  name?: string
  first_name?: string
  last_name?: string
  avatar_url?: string | null
  abilities?: { access_admin?: unknown }
  seasonal_effects_enabled?: boolean
  storage_limit?: number | null
  used_storage?: number | null
  [field: string]: unknown
}

export const DEFAULT_CLIENT_SETTINGS: Readonly<ClientSettings> = Object.freeze({
  registration_enabled: true,
  social_google_enabled: false,
  social_apple_enabled: false,
  social_facebook_enabled: false,
  social_twitter_enabled: false,
  social_google_client_id: null,
  active_seasonal_effect: 'none',
  maintenance_mode: false,
  maintenance_message: null,
  broadcast: null,
  posthog_api_key: null,
  posthog_host: null,
})

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

function textOrNull(v: unknown): string | null {
  return typeof v === 'string' ? v : v === undefined || v === null ? null : String(v)
}

/** The settings as kept: booleans coerced, missing texts null. */
export function normalizeClientSettings(raw: unknown): ClientSettings {
  const r = isObject(raw) ? raw : {}
  const flag = (key: keyof ClientSettings) => (key in r ? Boolean(r[key]) : (DEFAULT_CLIENT_SETTINGS[key] as boolean))
  return {
    registration_enabled: flag('registration_enabled'),
    social_google_enabled: flag('social_google_enabled'),
    social_apple_enabled: flag('social_apple_enabled'),
    social_facebook_enabled: flag('social_facebook_enabled'),
    social_twitter_enabled: flag('social_twitter_enabled'),
    social_google_client_id: textOrNull(r.social_google_client_id),
    active_seasonal_effect: typeof r.active_seasonal_effect === 'string' && r.active_seasonal_effect ? r.active_seasonal_effect : 'none',
    maintenance_mode: Boolean(r.maintenance_mode),
    maintenance_message: textOrNull(r.maintenance_message),
    broadcast: isObject(r.broadcast) ? (r.broadcast as BroadcastSettings) : null,
    posthog_api_key: textOrNull(r.posthog_api_key),
    posthog_host: textOrNull(r.posthog_host),
  }
}

/** The token of a sign-in answer: `token`, else `access_token`; null without a usable one. */
export function tokenOf(answer: unknown): string | null {
  if (!isObject(answer)) return null
  for (const key of ['token', 'access_token']) {
    const v = answer[key]
    if (typeof v === 'string' && v !== '') return v
  }
  return null
}

/** A user record: a JSON object with a numeric id; anything else is not one. */
export function asUser(value: unknown): UserRecord | null {
  if (!isObject(value)) return null
  return typeof value.id === 'number' ? (value as UserRecord) : null
}

/** The user record of a user answer, bare or under `data`. */
export function userOfAnswer(answer: unknown): UserRecord | null {
  if (isObject(answer) && 'data' in answer) return asUser(answer.data)
  return asUser(answer)
}

export function parseCachedUser(text: string | null): UserRecord | null {
  if (!text) return null
  try {
    return asUser(JSON.parse(text))
  } catch {
    return null
  }
}

export function userInitialsOf(user: UserRecord | null): string {
  if (!user) return 'QX'
  const first = typeof user.first_name === 'string' ? user.first_name.trim() : ''
  const last = typeof user.last_name === 'string' ? user.last_name.trim() : ''
  if (first && last) return (first[0] + last[0]).toUpperCase()
  const name = typeof user.name === 'string' ? user.name.trim() : ''
  if (name) return name[0].toUpperCase()
  return 'QX'
}

export function fullAvatarUrlOf(user: UserRecord | null, base: string): string | null {
  const avatar = user?.avatar_url
  if (!avatar || typeof avatar !== 'string') return null
  if (/^https?:\/\//i.test(avatar)) return avatar
  return base.replace(/\/+$/, '') + '/' + avatar.replace(/^\/+/, '')
}

export function isAdminUser(user: UserRecord | null): boolean {
  return user?.abilities?.access_admin === true
}

/**
 * The text a failed sign-in shows: the answer's `message`, else the error's
 * own message, else the fallback.
 */
export function failureText(error: unknown, fallback: string): string {
  const data = (error as { response?: { data?: unknown } } | null)?.response?.data
  if (isObject(data) && typeof data.message === 'string' && data.message) return data.message
  if (error instanceof Error && error.message) return error.message
  if (isObject(error) && typeof error.message === 'string' && error.message) return error.message
  return fallback
}

// The core's texts for a sign-in in the browser name the protocol and its
// machinery, which mean nothing to the person signing in; the provider's
// refusal comes as a protocol code. Each has a text of the catalogue instead.
const BROWSER_SIGN_IN_TEXTS: ReadonlyArray<readonly [RegExp, string]> = [
  [/^OAuth sign-in timed out/, 'auth.failures.browser_timed_out'],
  [/^Invalid OAuth state/, 'auth.failures.browser_wrong_answer'],
  [/^No active OAuth loopback session/, 'auth.failures.browser_not_waiting'],
  [/^Failed to (bind loopback TCP port|get local port)/, 'auth.failures.browser_not_started'],
  [/^(poisoned lock|Async task failed)/, 'auth.errors.social_login_failed'],
  [/^access_denied$/, 'auth.failures.browser_cancelled'],
]

/**
 * The catalogue key for a text that a sign-in in the browser failed with, or
 * null when the text is already meant for the user (the service's or the
 * provider's own words).
 */
export function browserSignInFailureKey(text: string): string | null {
  return BROWSER_SIGN_IN_TEXTS.find(([pattern]) => pattern.test(text))?.[1] ?? null
}

/** The social sign-in page of the service, which sends the browser back to the loopback port. */
export function socialRedirectUrl(
  serverUrl: string,
  provider: string,
  port: number | string,
  state: string,
  device: { name: string; id: string },
): string {
  const enc = encodeURIComponent
  return (
    `${serverUrl.replace(/\/+$/, '')}/auth/${provider}/redirect?client=desktop&port=${port}` +
    `&state=${enc(state)}&device_name=${enc(device.name)}&device_type=desktop&device_id=${enc(device.id)}`
  )
}

/** The API base handed to the core with the token. */
export function appGroupApiBase(serverUrl: string): string {
  let s = serverUrl.trim()
  if (!s.endsWith('/')) s += '/'
  if (!s.includes('/api/client/v1/')) s += 'api/client/v1/'
  return s
}

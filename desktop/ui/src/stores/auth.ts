import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import axios from 'axios'
import { api, clientBaseUrl, ENDPOINTS, siteUrl } from '../api/client'
import { listen } from '../core/bridge'
import { translate } from '../i18n'
import { DEVICE_TYPE, getDeviceId, getDeviceName } from '../lib/device'
import { randomBase36, randomUuid } from '../lib/random'
import { describeError } from '../lib/scrub'
import {
  DEFAULT_CLIENT_SETTINGS,
  browserSignInFailureKey,
  failureText,
  fullAvatarUrlOf,
  isAdminUser,
  normalizeClientSettings,
  parseCachedUser,
  socialRedirectUrl,
  tokenOf,
  userInitialsOf,
  userOfAnswer,
  type ClientSettings,
  type UserRecord,
} from '../lib/session'
import { safeStorage, STORAGE_KEYS } from '../lib/storage'
import { normalizeBaseUrl } from '../lib/urls'
import {
  cancelOauthLoopback,
  clearAppGroupAuth,
  hideTrayWindow,
  openInBrowser,
  prepareOauthLoopback,
  registerFileProvider,
  setAuthState,
  syncAppGroupAuth,
  waitForOauthCallback,
} from '../native/shell'
import { identifyAnalyticsUser, initAnalytics } from '../services/analytics'
import { realtime } from '../services/realtime'
import { afterFirstView } from '../lib/firstView'
import { ifInUse } from './lazy'
import { useMaintenanceStore } from './maintenance'
import { useSettingsStore } from './settings'

export type SocialProvider = 'apple' | 'google' | 'twitter' | 'facebook'

export interface RegisterFields {
  first_name: string
  last_name: string
  email: string
  password: string
  password_confirmation: string
}

function readCachedClientSettings(): ClientSettings {
  const text = safeStorage.getItem(STORAGE_KEYS.clientSettings)
  if (!text) return { ...DEFAULT_CLIENT_SETTINGS }
  try {
    return normalizeClientSettings(JSON.parse(text))
  } catch {
    return { ...DEFAULT_CLIENT_SETTINGS }
  }
}

function readCachedUser(): UserRecord | null {
  return parseCachedUser(safeStorage.getItem(STORAGE_KEYS.cachedUser))
}

function ignore(promise: Promise<unknown>): void {
  promise.catch(() => {})
}

function device() {
  return { device_name: getDeviceName(), device_type: DEVICE_TYPE, device_id: getDeviceId() }
}

export const useAuthStore = defineStore('auth', () => {
  // 1. What this window knows from storage.
  const token = ref<string | null>(safeStorage.getItem(STORAGE_KEYS.token) || null)
  const user = ref<UserRecord | null>(readCachedUser())
  const storedServerUrl = ref(normalizeBaseUrl(siteUrl()) || siteUrl())
  const isLoading = ref(false)
  const error = ref<string | null>(null)
  const isWaitingForSocialAuth = ref(false)
  // True while a code is being exchanged. The social wait keeps `isLoading`
  // set throughout, so a pasted code has to be gated on this instead.
  const isExchangingCode = ref(false)
  const socialAuthProvider = ref<string | null>(null)
  const appSettings = ref<ClientSettings>(readCachedClientSettings())
  // The sign-in attempt whose outcome the view may show. A new attempt, a
  // cancel and every change of session end the ones before: a browser wait
  // keeps running in the core until its time-out, and what it ends with then
  // belongs to nobody on the screen.
  let attempt = 0
  // The social attempt that the waiting state belongs to (0: none).
  let waitingFor = 0

  const serverUrl = computed<string>({
    get: () => storedServerUrl.value,
    set: (value) => {
      if (value) storedServerUrl.value = normalizeBaseUrl(value)
    },
  })
  const isAuthenticated = computed(() => !!token.value)
  const userInitials = computed(() => userInitialsOf(user.value))
  const fullAvatarUrl = computed(() => fullAvatarUrlOf(user.value, clientBaseUrl() || serverUrl.value))
  const isAdmin = computed(() => isAdminUser(user.value))

  function connectRealtime(): void {
    if (user.value && token.value) realtime.connect(user.value, appSettings.value.broadcast)
  }

  function handOver(t: string): void {
    ignore(syncAppGroupAuth(t, serverUrl.value))
    ignore(registerFileProvider())
  }

  function keepUser(record: UserRecord): void {
    user.value = record
    safeStorage.setItem(STORAGE_KEYS.cachedUser, JSON.stringify(record))
    if (typeof record.seasonal_effects_enabled === 'boolean') {
      useSettingsStore().setSeasonalEffectsEnabled(record.seasonal_effects_enabled, false)
    }
  }

  async function applySession(newToken: string, record?: UserRecord | null): Promise<void> {
    token.value = newToken
    safeStorage.setItem(STORAGE_KEYS.token, newToken)
    ignore(setAuthState(true))
    useMaintenanceStore().setUnreachable(false)
    handOver(newToken)
    if (record) {
      keepUser(record)
      connectRealtime()
    } else {
      await fetchUser().catch(() => {})
    }
  }

  /** Ends every attempt under way and whatever the view shows of them. */
  function endAttempts(): void {
    attempt++
    error.value = null
  }

  /** Shows why attempt `mine` failed, unless something since has ended it. */
  function failed(mine: number, text: string): false {
    if (mine === attempt) error.value = text
    return false
  }

  async function signIn(path: string, body: Record<string, unknown>, fallbackKey: string): Promise<boolean> {
    const mine = ++attempt
    isLoading.value = true
    error.value = null
    try {
      const { data } = await api.post(path, { ...body, ...device() })
      const t = tokenOf(data)
      // An answer without a token is a failed sign-in all the same.
      if (!t) return failed(mine, translate(fallbackKey))
      const record = data && typeof data === 'object' ? userOfAnswer({ data: (data as { user?: unknown }).user }) : null
      await applySession(t, record)
      return true
    } catch (e) {
      // Without any answer the HTTP layer's own text ("Network Error") says
      // nothing to the user; the service's texts are shown as they come.
      const offline = axios.isAxiosError(e) && !e.response
      return failed(mine, offline ? translate('auth.errors.connection_failed') : failureText(e, translate(fallbackKey)))
    } finally {
      isLoading.value = false
    }
  }

  const login = (email: string, password: string) => signIn(ENDPOINTS.AUTH.LOGIN, { email, password }, 'auth.failures.login')

  const register = (fields: RegisterFields) =>
    signIn(
      ENDPOINTS.AUTH.REGISTER,
      {
        first_name: fields.first_name,
        last_name: fields.last_name,
        email: fields.email,
        password: fields.password,
        password_confirmation: fields.password_confirmation,
      },
      'auth.failures.registration',
    )

  async function exchangeSocialCode(code: string): Promise<boolean> {
    isExchangingCode.value = true
    try {
      return await signIn(ENDPOINTS.AUTH.SOCIAL_EXCHANGE, { code }, 'auth.failures.code_exchange')
    } finally {
      isExchangingCode.value = false
    }
  }

  async function startSocialLogin(provider: SocialProvider): Promise<boolean> {
    const mine = ++attempt
    waitingFor = mine
    isLoading.value = true
    isWaitingForSocialAuth.value = true
    error.value = null
    socialAuthProvider.value = provider
    try {
      const state = randomUuid() ?? `qx-state-${randomBase36()}`
      const port = await prepareOauthLoopback(state)
      await openInBrowser(
        socialRedirectUrl(serverUrl.value, provider, port, state, { name: getDeviceName(), id: getDeviceId() }),
      )
      const result = await waitForOauthCallback()
      if (result && typeof result.error === 'string' && result.error) return failed(mine, inUserWords(result.error))
      const code = result && typeof result.code === 'string' && result.code ? result.code : null
      // A browser that comes back after a cancel still signs the user in,
      // unless a session began meanwhile.
      if (code && (mine === attempt || !token.value)) return await exchangeSocialCode(code)
      return failed(mine, translate('auth.errors.no_auth_code'))
    } catch (e) {
      // The core's commands fail with their own texts.
      const text = typeof e === 'string' ? e : failureText(e, '')
      return failed(mine, text ? inUserWords(text) : translate('auth.errors.social_login_failed'))
    } finally {
      if (waitingFor === mine) endWaiting()
    }
  }

  function inUserWords(text: string): string {
    const key = browserSignInFailureKey(text)
    return key ? translate(key) : text
  }

  function endWaiting(): void {
    waitingFor = 0
    isLoading.value = false
    isWaitingForSocialAuth.value = false
    socialAuthProvider.value = null
  }

  async function cancelSocialLogin(): Promise<void> {
    endAttempts()
    await cancelOauthLoopback().catch(() => {})
    endWaiting()
  }

  async function fetchUser(rethrow = false): Promise<void> {
    const current = token.value
    if (!current) return
    try {
      const { data } = await api.get(ENDPOINTS.AUTH.USER)
      const record = userOfAnswer(data)
      if (!record) throw new Error('The service answered without a user record')
      // A sign-out while the answer was on its way wins.
      if (token.value !== current) return
      keepUser(record)
      identifyAnalyticsUser(record)
      connectRealtime()
      ignore(syncAppGroupAuth(current, serverUrl.value))
    } catch (e) {
      console.error('Failed to fetch authenticated user profile:', describeError(e))
      if (axios.isAxiosError(e) && e.response?.status === 401 && token.value === current) logout()
      if (rethrow) throw e
    }
  }

  async function fetchAppSettings(): Promise<void> {
    try {
      const { data } = await api.get(ENDPOINTS.SETTINGS)
      if (!data || typeof data !== 'object' || Array.isArray(data)) return
      const settings = normalizeClientSettings(data)
      appSettings.value = settings
      safeStorage.setItem(STORAGE_KEYS.clientSettings, JSON.stringify(settings))
      if (settings.posthog_api_key) initAnalytics(settings.posthog_api_key, settings.posthog_host)
      connectRealtime()
      if (settings.maintenance_mode) useMaintenanceStore().setUnderMaintenance(true, settings.maintenance_message)
    } catch {
      // the cached settings stay
    }
  }

  function step(run: () => unknown): void {
    try {
      const result = run()
      if (result instanceof Promise) result.catch(() => {})
    } catch {
      // one failing step does not keep the others from running
    }
  }

  function logout(): void {
    // The session's token, taken before it is removed: the request is
    // prepared asynchronously and would otherwise go out without it.
    const sessionToken = token.value
    step(() => realtime.disconnect())
    step(() => identifyAnalyticsUser(null))
    step(() => {
      if (!sessionToken) return
      return api.post(
        ENDPOINTS.AUTH.LOGOUT,
        { device_id: getDeviceId() },
        { headers: { Authorization: `Bearer ${sessionToken}` } },
      )
    })
    step(() => {
      endAttempts()
      token.value = null
      user.value = null
      safeStorage.removeItem(STORAGE_KEYS.token)
      safeStorage.removeItem(STORAGE_KEYS.cachedUser)
      for (const key of STORAGE_KEYS.driveCaches) safeStorage.removeItem(key)
    })
    // A store this window does not use holds nothing of the session. The
    // sync store follows the session itself: clearing the user above ended
    // its pass and its timers.
    step(() => ifInUse('uploader', (uploader) => uploader.cancelAll()))
    step(() => ifInUse('drive', (drive) => drive.reset()))
    step(() => useMaintenanceStore().clearMaintenance())
    step(() => clearAppGroupAuth())
    step(() => setAuthState(false))
    step(() => hideTrayWindow())
  }

  // 2.–3. Tell the core what this window starts with.
  if (token.value) handOver(token.value)
  ignore(setAuthState(!!token.value))

  // 4. Keep in step with the other window.
  globalThis.window?.addEventListener('storage', (event: StorageEvent) => {
    if (event.key === STORAGE_KEYS.token) {
      endAttempts()
      token.value = event.newValue || null
      user.value = event.newValue ? readCachedUser() : null
    } else if (event.key === STORAGE_KEYS.cachedUser && token.value) {
      // The user record often lands after the token (it is fetched).
      user.value = readCachedUser()
    }
  })
  // A session that ends in the other window closes this window's channel
  // too; one that begins there connects it.
  watch([token, user], ([t, u]) => {
    if (!t) realtime.disconnect()
    else if (u) realtime.connect(u, appSettings.value.broadcast)
  })
  listen<unknown>('auth-state-changed', (payload) => {
    if (payload === true && !token.value) {
      endAttempts()
      token.value = safeStorage.getItem(STORAGE_KEYS.token) || null
      user.value = token.value ? readCachedUser() : null
    } else if (payload === false) {
      // Windows also tell the core at start that nobody is signed in: only
      // the end of a session ends what is under way.
      if (token.value) endAttempts()
      token.value = null
      user.value = null
    }
  })

  // 5.–7. Once the window's first view is on the screen: none of them is
  // needed to draw it, and the analytics and channel libraries and the
  // request would hold up its first paint.
  void afterFirstView().then(() => {
    if (appSettings.value.posthog_api_key) initAnalytics(appSettings.value.posthog_api_key, appSettings.value.posthog_host)
    connectRealtime()
    void fetchAppSettings()
  })

  return {
    token,
    user,
    isLoading,
    error,
    isWaitingForSocialAuth,
    isExchangingCode,
    socialAuthProvider,
    serverUrl,
    appSettings,
    isAuthenticated,
    userInitials,
    fullAvatarUrl,
    isAdmin,
    applySession,
    login,
    register,
    startSocialLogin,
    cancelSocialLogin,
    exchangeSocialCode,
    fetchUser,
    fetchAppSettings,
    logout,
  }
})

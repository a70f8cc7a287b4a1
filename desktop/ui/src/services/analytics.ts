// Analytics and crash reports of this window, through the analytics
// service's own client. The client is loaded only once a project token and
// an ingestion host are known: a deployment without a host (the demo) loads
// nothing and sends nothing.

import { invoke } from '../core/bridge'
import { desktopConfig } from '../core/config'
import { scrubAnalyticsEvent } from '../lib/analyticsScrub'
import { getDeviceId, getDeviceName } from '../lib/device'
import { detectPlatform } from '../lib/platform'
import type { UserRecord } from '../lib/session'
import { safeStorage, STORAGE_KEYS } from '../lib/storage'

export const SCREEN_NAME = 'DesktopRoot'
export const NATIVE_PANIC_TYPE = 'DesktopNativePanic'
export const NATIVE_PANIC_FALLBACK = 'The native core of Korvantis panicked'
const FALLBACK_VERSION = '1.4.0'

/** The part of the analytics service's client this window uses. */
export interface AnalyticsClient {
  init(token: string, config: Record<string, unknown>): unknown
  register(properties: Record<string, unknown>): void
  capture(event: string, properties?: Record<string, unknown>, options?: { timestamp?: Date; send_instantly?: boolean }): unknown
  captureException(error: unknown, properties?: Record<string, unknown>): unknown
  identify(id: string, properties?: Record<string, unknown>): void
  reset(): void
  /** False while the client keeps events back (opted out, consent pending). */
  is_capturing?(): boolean
}

export type ClientLoader = () => Promise<AnalyticsClient>

const loadPosthog: ClientLoader = async () => {
  // The bundle that never fetches code of its own from the ingestion host.
  const module = await import('posthog-js/dist/module.full.no-external')
  return module.default as unknown as AnalyticsClient
}

export function getPlatform(userAgent: string, platform = ''): 'macos' | 'windows' | 'linux' | 'desktop' {
  const os = detectPlatform(userAgent, platform)
  return os === 'macOS' ? 'macos' : os === 'Windows' ? 'windows' : os === 'Linux' ? 'linux' : 'desktop'
}

function currentPlatform() {
  const nav = typeof navigator === 'undefined' ? undefined : navigator
  return getPlatform(nav?.userAgent ?? '', nav?.platform ?? '')
}

const appVersion = () => desktopConfig().appVersion || FALLBACK_VERSION

function cachedSetting(key: 'posthog_api_key' | 'posthog_host'): string {
  try {
    const cached = JSON.parse(safeStorage.getItem(STORAGE_KEYS.clientSettings) ?? 'null') as Record<string, unknown> | null
    const v = cached?.[key]
    return typeof v === 'string' ? v : ''
  } catch {
    return ''
  }
}

/** Token and host: the arguments, else the cached client settings, else the configuration. */
export function resolveProject(token?: string | null, host?: string | null): { token: string; host: string } {
  return {
    token: token || cachedSetting('posthog_api_key') || desktopConfig().analytics.apiKey || '',
    host: host || cachedSetting('posthog_host') || desktopConfig().analytics.host || '',
  }
}

/** Milliseconds since the epoch of a report's seconds; null when it is not a time. */
export function reportTime(seconds: unknown): Date | null {
  const n = typeof seconds === 'string' && seconds.trim() !== '' ? Number(seconds) : seconds
  if (typeof n !== 'number' || !Number.isFinite(n) || n <= 0) return null
  return new Date(n * 1000)
}

export function createAnalytics(load: ClientLoader = loadPosthog) {
  let client: AnalyticsClient | null = null
  let initialised = false
  // The load under way; calls made meanwhile wait for it.
  let pending: Promise<AnalyticsClient | null> | null = null

  const commonProperties = () => ({
    client: 'desktop',
    platform: currentPlatform(),
    app_version: appVersion(),
    device_model: getDeviceName(),
  })

  function initAnalytics(token?: string | null, host?: string | null): void {
    if (initialised || pending) return
    const project = resolveProject(token, host)
    if (!project.token || !project.host) return
    pending = (async () => {
      try {
        const c = await load()
        await new Promise<void>((ready, fail) => {
          const timer = setTimeout(() => fail(new Error('the analytics client did not load')), 10_000)
          c.init(project.token, {
            api_host: project.host,
            autocapture: true,
            capture_pageview: false,
            capture_pageleave: false,
            capture_exceptions: true,
            disable_external_dependency_loading: true,
            // The page is this program's own, never a crawler's. A view driven
            // by automation reports like any other window; without this the
            // client drops its events, the crash report among them.
            opt_out_useragent_filter: true,
            persistence: 'localStorage',
            session_recording: { maskAllInputs: true, maskTextSelector: '*', recordHeaders: false, recordBody: false },
            // The last look at every event before it is sent.
            before_send: (event: { properties?: Record<string, unknown> } | null) =>
              event ? scrubAnalyticsEvent(event, [safeStorage.getItem(STORAGE_KEYS.token) ?? '']) : event,
            loaded: () => {
              clearTimeout(timer)
              ready()
            },
          })
        })
        c.register(commonProperties())
        client = c
        initialised = true
        return c
      } catch (error) {
        console.warn('[Korvantis Desktop] Analytics could not start:', error instanceof Error ? error.message : String(error))
        pending = null
        return null
      }
    })()
  }

  function withClient(run: (c: AnalyticsClient) => unknown): Promise<void> {
    const ready = client ? Promise.resolve(client) : (pending ?? Promise.resolve(null))
    return ready
      .then((c) => {
        if (c) run(c)
      })
      .catch(() => {})
  }

  function identifyAnalyticsUser(user: UserRecord | null): void {
    void withClient((c) => {
      if (user && typeof user.id === 'number') {
        c.identify(String(user.id), { email: user.email, name: user.name, client: 'desktop', platform: currentPlatform() })
      } else {
        c.reset()
      }
    })
  }

  function captureError(error: unknown, extra: Record<string, unknown> = {}): void {
    let value: unknown = error
    if (!(error instanceof Error) && !(error && typeof error === 'object' && 'message' in error && 'stack' in error)) {
      let text: string
      if (typeof error === 'string') text = error
      else {
        try {
          text = JSON.stringify(error) ?? String(error)
        } catch {
          text = String(error)
        }
      }
      value = new Error(text)
    }
    void withClient((c) =>
      c.captureException(value, { client: 'desktop', platform: currentPlatform(), app_version: appVersion(), screen: SCREEN_NAME, ...extra }),
    )
  }

  function trackAppOpened(): void {
    void withClient((c) =>
      c.capture('app_opened', {
        platform: currentPlatform(),
        device: getDeviceName(),
        device_id: getDeviceId(),
        screen_name: SCREEN_NAME,
        client: 'desktop',
        app_version: appVersion(),
      }),
    )
  }

  async function forwardPanicReport(): Promise<void> {
    // The core hands the report over once and deletes it, so only a window
    // whose client will send it asks: without a client, or with one that keeps
    // events back, the report stays for a window (or a run) that can.
    if (!client && !pending) return
    try {
      const c = client ?? (await pending)
      if (!c || (c.is_capturing && !c.is_capturing())) return
      const text = await invoke<string | null>('check_and_clear_panic_report')
      if (typeof text !== 'string' || !text) return
      const report = JSON.parse(text) as { type?: unknown; payload?: unknown; location?: unknown; timestamp?: unknown }
      const message = typeof report.payload === 'string' && report.payload ? report.payload : NATIVE_PANIC_FALLBACK
      const at = reportTime(report.timestamp)
      // Sent at once rather than with the next batch: the window holding it
      // may be hidden (its timers slowed) or closed before a batch leaves.
      c.capture(
        '$exception',
        {
          $exception_type: NATIVE_PANIC_TYPE,
          $exception_message: message,
          $exception_location: report.location,
          client: 'desktop',
          platform: currentPlatform(),
          screen: SCREEN_NAME,
        },
        at ? { timestamp: at, send_instantly: true } : { send_instantly: true },
      )
      console.warn('[Korvantis Desktop] Forwarded the crash report of the previous run.')
    } catch {
      // a report that cannot be read or sent is dropped
    }
  }

  function startAnalytics(): Promise<void> {
    initAnalytics()
    trackAppOpened()
    return forwardPanicReport()
  }

  return {
    initAnalytics,
    identifyAnalyticsUser,
    captureError,
    trackAppOpened,
    forwardPanicReport,
    startAnalytics,
    isInitialised: () => initialised,
  }
}

const analytics = createAnalytics()
export const { initAnalytics, identifyAnalyticsUser, captureError, trackAppOpened, forwardPanicReport, startAnalytics } = analytics

// The deployment settings the core hands to the page before any script runs
// (window.__KORVANTIS_CONFIG__, frozen). Outside the desktop shell — unit
// tests, a plain browser — the same shape comes back with empty values.

export interface DesktopConfig {
  productName: string
  appVersion: string
  identifier: string
  siteUrl: string
  signingKey: string
  analytics: { apiKey: string; host: string }
  objectStorage: { hostSuffixes: readonly string[]; localOrigin: string }
  realtime: { appKey: string; cluster: string }
  updater: { endpoint: string }
  vault: { envelopeSalt: string; passwordPrefix: string }
}

declare global {
  interface Window {
    __KORVANTIS_CONFIG__?: DesktopConfig
  }
}

const EMPTY: DesktopConfig = Object.freeze({
  productName: 'Korvantis',
  appVersion: '',
  identifier: '',
  siteUrl: '',
  signingKey: '',
  analytics: Object.freeze({ apiKey: '', host: '' }),
  objectStorage: Object.freeze({ hostSuffixes: Object.freeze([] as string[]), localOrigin: '' }),
  realtime: Object.freeze({ appKey: '', cluster: '' }),
  updater: Object.freeze({ endpoint: '' }),
  vault: Object.freeze({ envelopeSalt: '', passwordPrefix: '' }),
})

export function desktopConfig(): DesktopConfig {
  return globalThis.window?.__KORVANTIS_CONFIG__ ?? EMPTY
}

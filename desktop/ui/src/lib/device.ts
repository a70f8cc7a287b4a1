// The device identity the service records for each session.

import { detectPlatform } from './platform'
import { randomBase36, randomUuid } from './random'
import { STORAGE_KEYS } from './storage'

export const DEVICE_TYPE = 'desktop'

export function getDeviceId(): string {
  try {
    const storage = globalThis.localStorage
    if (!storage) return 'qx-desktop-default'
    const stored = storage.getItem(STORAGE_KEYS.deviceId)
    if (stored) return stored
    const id = randomUuid() ?? `qx-desktop-${randomBase36()}${Date.now().toString(36)}`
    storage.setItem(STORAGE_KEYS.deviceId, id)
    return id
  } catch {
    return 'qx-desktop-default'
  }
}

export function deviceNameFor(userAgent: string | null, platform = ''): string {
  const os = userAgent === null ? null : detectPlatform(userAgent, platform)
  return os ? `Korvantis Desktop (${os})` : 'Korvantis Desktop'
}

export function getDeviceName(): string {
  const nav = typeof navigator === 'undefined' ? undefined : navigator
  return deviceNameFor(nav ? (nav.userAgent ?? '') : null, nav?.platform ?? '')
}

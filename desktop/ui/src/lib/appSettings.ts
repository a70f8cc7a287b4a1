// The user's preferences record, as kept in local storage.

export type Theme = 'dark' | 'light' | 'system'

export interface AppSettings {
  defaultDownloadPath: string | null
  isInitialSetupCompleted: boolean
  hasCompletedDesktopTour: boolean
  askWhereToSave: boolean
  notifyOnComplete: boolean
  autoClearCompleted: boolean
  openFolderAfterDownload: boolean
  launchOnStartup: boolean
  startMinimized: boolean
  globalHotkey: string
  maxConcurrentTransfers: number
  uploadSpeedLimitKbps: number
  downloadSpeedLimitKbps: number
  theme: Theme
  primaryColorTheme: string
  locale: string
  seasonalEffectsEnabled: boolean
}

export const APP_SETTINGS_KEY = 'korvantis_app_settings'

/**
 * The settings that belong to the account rather than to the machine: its
 * first-run marks (the set-up, which makes its sync setup, and the tour).
 * The record keeps them per account under `accounts` (the account's id from
 * the service); the keys of the same names at the top are what the record
 * held before, and what is used while nobody is signed in.
 */
export const ACCOUNT_SETTING_KEYS = ['isInitialSetupCompleted', 'hasCompletedDesktopTour'] as const
export type AccountSettingKey = (typeof ACCOUNT_SETTING_KEYS)[number]
export type AccountSettings = Pick<AppSettings, AccountSettingKey>

export function defaultAppSettings(locale: string): AppSettings {
  return {
    defaultDownloadPath: null,
    isInitialSetupCompleted: false,
    hasCompletedDesktopTour: false,
    askWhereToSave: false,
    notifyOnComplete: true,
    autoClearCompleted: false,
    openFolderAfterDownload: false,
    launchOnStartup: false,
    startMinimized: true,
    globalHotkey: 'CmdOrCtrl+Shift+U',
    maxConcurrentTransfers: 3,
    uploadSpeedLimitKbps: 0,
    downloadSpeedLimitKbps: 0,
    theme: 'dark',
    primaryColorTheme: 'indigo',
    locale,
    seasonalEffectsEnabled: true,
  }
}

export const ACCENT_THEMES = [
  { id: 'indigo', name: 'Indigo', color: '#6366f1' },
  { id: 'blue', name: 'Ocean Blue', color: '#3b82f6' },
  { id: 'cyan', name: 'Cyber Cyan', color: '#06b6d4' },
  { id: 'teal', name: 'Aqua Teal', color: '#14b8a6' },
  { id: 'emerald', name: 'Emerald', color: '#10b981' },
  { id: 'lime', name: 'Lime', color: '#84cc16' },
  { id: 'amber', name: 'Amber', color: '#f59e0b' },
  { id: 'orange', name: 'Orange', color: '#f97316' },
  { id: 'crimson', name: 'Crimson', color: '#dc2626' },
  { id: 'rose', name: 'Rose', color: '#f43f5e' },
  { id: 'pink', name: 'Pink', color: '#ec4899' },
  { id: 'fuchsia', name: 'Fuchsia', color: '#d946ef' },
  { id: 'purple', name: 'Royal Purple', color: '#a855f7' },
  { id: 'violet', name: 'Violet', color: '#8b5cf6' },
] as const

export type StoredRecord = AppSettings & Record<string, unknown>

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

export type ReadResult =
  | { kind: 'missing'; record: StoredRecord }
  | { kind: 'stored'; record: StoredRecord }
  | { kind: 'invalid'; record: StoredRecord; error: unknown }

/** The defaults overlaid with what is stored; stored keys win, unknown keys stay. */
export function readStoredRecord(text: string | null, defaults: AppSettings): ReadResult {
  if (text === null) return { kind: 'missing', record: { ...defaults } }
  try {
    const parsed: unknown = JSON.parse(text)
    if (!isObject(parsed)) throw new Error('the stored settings are not an object')
    return { kind: 'stored', record: { ...defaults, ...parsed } as StoredRecord }
  } catch (error) {
    return { kind: 'invalid', record: { ...defaults }, error }
  }
}

export function clampTransfers(n: number): number {
  const whole = Math.round(Number(n))
  if (!Number.isFinite(whole)) return 1
  return Math.min(6, Math.max(1, whole))
}

export function themeIsDark(theme: string, systemPrefersDark: boolean): boolean {
  return theme === 'dark' || (theme === 'system' && systemPrefersDark)
}

/** The downloads folder of the application inside the system's downloads folder. */
export function appDownloadsFolder(systemDownloads: string): string {
  return systemDownloads.replace(/\/+$/, '') + '/Korvantis'
}

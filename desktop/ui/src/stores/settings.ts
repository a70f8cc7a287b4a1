import { defineStore } from 'pinia'
import { computed, reactive, ref, watch, type WritableComputedRef } from 'vue'
import { api, ENDPOINTS } from '../api/client'
import { detectSystemLocale, setActiveLocale, translate } from '../i18n'
import { accountOf, legacySetupOwner } from '../lib/accounts'
import {
  ACCENT_THEMES,
  ACCOUNT_SETTING_KEYS,
  APP_SETTINGS_KEY,
  appDownloadsFolder,
  clampTransfers,
  defaultAppSettings,
  readStoredRecord,
  themeIsDark,
  type AccountSettingKey,
  type AccountSettings,
  type AppSettings,
  type StoredRecord,
  type Theme,
} from '../lib/appSettings'
import { describeError } from '../lib/scrub'
import { safeStorage } from '../lib/storage'
import {
  autostartFacility,
  downloadDir,
  isAutostartEnabled,
  makeDirectory,
  pickFolder,
  showInFolder,
  updateAutostart,
} from '../native/shell'
import { useAuthStore } from './auth'

export { ACCENT_THEMES }

const DARK_QUERY = '(prefers-color-scheme: dark)'

function systemPrefersDark(): boolean {
  try {
    return globalThis.matchMedia?.(DARK_QUERY).matches ?? false
  } catch {
    return false
  }
}

export function applyTheme(theme: string): void {
  const root = globalThis.document?.documentElement
  if (!root) return
  const dark = themeIsDark(theme, systemPrefersDark())
  root.classList.toggle('dark', dark)
  root.classList.toggle('light', !dark)
  root.style.colorScheme = dark ? 'dark' : 'light'
}

export function applyAccentTheme(id: string): void {
  globalThis.document?.documentElement.setAttribute('data-theme', id)
}

export const useSettingsStore = defineStore('settings', () => {
  const systemLocale = detectSystemLocale()
  const defaults = () => defaultAppSettings(systemLocale)

  function load(): StoredRecord {
    const result = readStoredRecord(safeStorage.getItem(APP_SETTINGS_KEY), defaults())
    if (result.kind === 'invalid') console.error('Could not read the stored settings; using the defaults:', result.error)
    return result.record
  }

  const record = reactive<StoredRecord>(load())
  const isAutostartLoading = ref(false)

  let replacing = false
  function persist(): void {
    if (replacing) return
    const text = JSON.stringify(record)
    if (safeStorage.getItem(APP_SETTINGS_KEY) !== text) safeStorage.setItem(APP_SETTINGS_KEY, text)
  }
  persist()
  watch(record, persist, { deep: true, flush: 'sync' })

  // Rebuilt in the stored key order, so that the text written back is the
  // text already stored and the two windows do not answer each other.
  function replaceRecord(next: StoredRecord): void {
    replacing = true
    try {
      for (const key of Object.keys(record)) delete record[key]
      Object.assign(record, next)
    } finally {
      replacing = false
    }
    persist()
  }

  // The other window changed the record: take it as it stands. A record that
  // was removed or cannot be read leaves this window on the defaults rather
  // than on nothing.
  function onStorage(event: StorageEvent): void {
    if (event.key !== APP_SETTINGS_KEY && event.key !== null) return
    const text = safeStorage.getItem(APP_SETTINGS_KEY)
    const result = readStoredRecord(text, defaults())
    replaceRecord(result.kind === 'stored' ? (JSON.parse(text as string) as StoredRecord) : result.record)
    applyTheme(String(record.theme ?? 'dark'))
    applyAccentTheme(String(record.primaryColorTheme ?? 'indigo'))
  }
  globalThis.window?.addEventListener('storage', onStorage)

  try {
    globalThis.matchMedia?.(DARK_QUERY).addEventListener?.('change', () => {
      const stored = readStoredRecord(safeStorage.getItem(APP_SETTINGS_KEY), defaults())
      if (stored.record.theme === 'system') applyTheme('system')
    })
  } catch {
    // no media queries: the theme stays as applied
  }

  function field<K extends keyof AppSettings>(key: K, fallback?: AppSettings[K], onWrite?: (v: AppSettings[K]) => void): WritableComputedRef<AppSettings[K]> {
    return computed({
      get: () => {
        const v = record[key] as AppSettings[K] | undefined
        return v === undefined && fallback !== undefined ? fallback : (v as AppSettings[K])
      },
      set: (v) => {
        record[key] = v as StoredRecord[K]
        onWrite?.(v)
      },
    })
  }

  // The account signed in now, whose own settings the per-account keys are.
  const account = computed(() => accountOf(useAuthStore().user))

  function slotOf(id: string): Partial<AccountSettings> | undefined {
    const all = record.accounts as Record<string, Partial<AccountSettings>> | undefined
    const slot = all && typeof all === 'object' ? all[id] : undefined
    return slot && typeof slot === 'object' ? slot : undefined
  }

  // An account seen here for the first time gets its own settings: the
  // account that the setup from before the upgrade belongs to takes the
  // values the record held; any other account starts with the defaults, so
  // a new account on this machine gets the first-run set-up and the tour.
  function ensureSlot(id: string): Partial<AccountSettings> {
    const existing = slotOf(id)
    if (existing) return existing
    const inherits = legacySetupOwner(safeStorage, id) === id
    const base = defaults()
    const slot = Object.fromEntries(ACCOUNT_SETTING_KEYS.map((k) => [k, inherits && record[k] !== undefined ? record[k] : base[k]]))
    const all = record.accounts && typeof record.accounts === 'object' ? (record.accounts as Record<string, unknown>) : {}
    record.accounts = { ...all, [id]: slot }
    return slotOf(id)!
  }
  watch(account, (id) => void (id && ensureSlot(id)), { immediate: true, flush: 'sync' })

  function accountField<K extends AccountSettingKey>(key: K, fallback: AppSettings[K]): WritableComputedRef<AppSettings[K]> {
    return computed({
      get: () => {
        const id = account.value
        const v = (id ? slotOf(id)?.[key] : record[key]) as AppSettings[K] | undefined
        return v === undefined ? fallback : v
      },
      set: (v) => {
        const id = account.value
        if (id) ensureSlot(id)[key] = v
        else record[key] = v as StoredRecord[K]
      },
    })
  }

  const defaultDownloadPath = field('defaultDownloadPath')
  const isInitialSetupCompleted = accountField('isInitialSetupCompleted', false)
  const hasCompletedDesktopTour = accountField('hasCompletedDesktopTour', false)
  const askWhereToSave = field('askWhereToSave')
  const notifyOnComplete = field('notifyOnComplete')
  const autoClearCompleted = field('autoClearCompleted')
  const openFolderAfterDownload = field('openFolderAfterDownload')
  const launchOnStartup = field('launchOnStartup')
  const startMinimized = field('startMinimized', true)
  const globalHotkey = field('globalHotkey')
  const maxConcurrentTransfers = field('maxConcurrentTransfers')
  const uploadSpeedLimitKbps = field('uploadSpeedLimitKbps')
  const downloadSpeedLimitKbps = field('downloadSpeedLimitKbps')
  const theme = field('theme', 'dark', applyTheme)
  const primaryColorTheme = field('primaryColorTheme', 'indigo', applyAccentTheme)
  const seasonalEffectsEnabled = field('seasonalEffectsEnabled', true)
  // The interface language follows the system; choosing one only switches
  // this window.
  const locale = computed<string>({
    get: () => systemLocale,
    set: (code) => setActiveLocale(code),
  })

  async function systemDownloadsFolder(): Promise<string> {
    const dir = await downloadDir()
    if (typeof dir !== 'string' || dir === '') throw new Error('no downloads folder')
    return appDownloadsFolder(dir)
  }

  async function initDefaultPath(): Promise<void> {
    if (defaultDownloadPath.value) return
    try {
      const path = await systemDownloadsFolder()
      if (!defaultDownloadPath.value) defaultDownloadPath.value = path
    } catch (error) {
      console.warn('Could not auto-detect system download directory:', describeError(error))
    }
  }

  async function browseDownloadPath(): Promise<void> {
    try {
      const chosen = await pickFolder({
        title: translate('settings.downloads_tab.select_location_title'),
        ...(defaultDownloadPath.value ? { defaultPath: defaultDownloadPath.value } : {}),
      })
      const path = Array.isArray(chosen) ? chosen[0] : chosen
      if (typeof path === 'string' && path) defaultDownloadPath.value = path
    } catch (error) {
      console.error('Error selecting download path:', describeError(error))
    }
  }

  async function resetDefaultPath(): Promise<void> {
    try {
      defaultDownloadPath.value = await systemDownloadsFolder()
    } catch (error) {
      console.warn('Could not reset to default Korvantis download directory:', describeError(error))
      defaultDownloadPath.value = null
    }
  }

  function clearDownloadPath(): void {
    defaultDownloadPath.value = null
  }

  function setDownloadPath(path: string | null): void {
    defaultDownloadPath.value = path
  }

  async function openDownloadsFolder(): Promise<void> {
    let path = defaultDownloadPath.value
    if (!path) {
      try {
        path = await systemDownloadsFolder()
      } catch (error) {
        console.warn('Could not resolve system downloads directory:', describeError(error))
      }
    }
    if (!path) return
    try {
      await makeDirectory(path)
    } catch {
      // an existing folder, or one the file manager reports on
    }
    try {
      await showInFolder(path)
    } catch (error) {
      console.error('Failed to open downloads folder in file manager:', describeError(error))
    }
  }

  async function initAutostart(): Promise<void> {
    try {
      launchOnStartup.value = Boolean(await isAutostartEnabled())
      return
    } catch {
      // ask the shell's own facility below
    }
    try {
      launchOnStartup.value = Boolean(await autostartFacility.isEnabled())
    } catch (error) {
      console.warn('Could not query autostart status:', describeError(error))
    }
  }

  async function setLaunchOnStartup(enable: boolean): Promise<void> {
    isAutostartLoading.value = true
    try {
      try {
        launchOnStartup.value = Boolean(await updateAutostart(enable, startMinimized.value))
        return
      } catch {
        // try the shell's facility below
      }
      try {
        await (enable ? autostartFacility.enable() : autostartFacility.disable())
        launchOnStartup.value = Boolean(await autostartFacility.isEnabled())
      } catch (error) {
        // Neither way worked: the switch keeps showing what is really set.
        console.error('Failed to update autostart setting:', describeError(error))
      }
    } finally {
      isAutostartLoading.value = false
    }
  }

  async function setStartMinimized(value: boolean): Promise<void> {
    startMinimized.value = value
    if (!launchOnStartup.value) return
    try {
      await updateAutostart(true, value)
    } catch (error) {
      console.error('Failed to update autostart arguments for startMinimized:', describeError(error))
    }
  }

  function setMaxConcurrentTransfers(n: number): void {
    maxConcurrentTransfers.value = clampTransfers(n)
  }

  function setSeasonalEffectsEnabled(value: boolean, send = true): void {
    seasonalEffectsEnabled.value = value
    if (!send) return
    const auth = useAuthStore()
    if (!auth.token || !auth.user) return
    auth.user = { ...auth.user, seasonal_effects_enabled: value }
    api.put(ENDPOINTS.AUTH.USER, { seasonal_effects_enabled: value }).catch(() => {})
  }

  applyTheme(theme.value)
  applyAccentTheme(primaryColorTheme.value)
  setActiveLocale(systemLocale)

  return {
    isAutostartLoading,
    defaultDownloadPath,
    isInitialSetupCompleted,
    hasCompletedDesktopTour,
    askWhereToSave,
    notifyOnComplete,
    autoClearCompleted,
    openFolderAfterDownload,
    launchOnStartup,
    startMinimized,
    globalHotkey,
    maxConcurrentTransfers,
    uploadSpeedLimitKbps,
    downloadSpeedLimitKbps,
    theme,
    primaryColorTheme,
    locale,
    seasonalEffectsEnabled,
    initDefaultPath,
    browseDownloadPath,
    resetDefaultPath,
    clearDownloadPath,
    setDownloadPath,
    openDownloadsFolder,
    initAutostart,
    setLaunchOnStartup,
    setStartMinimized,
    setMaxConcurrentTransfers,
    setAskWhereToSave: (v: boolean) => void (askWhereToSave.value = v),
    setNotifyOnComplete: (v: boolean) => void (notifyOnComplete.value = v),
    setAutoClearCompleted: (v: boolean) => void (autoClearCompleted.value = v),
    setOpenFolderAfterDownload: (v: boolean) => void (openFolderAfterDownload.value = v),
    setGlobalHotkey: (v: string) => void (globalHotkey.value = v),
    setUploadSpeedLimitKbps: (v: number) => void (uploadSpeedLimitKbps.value = v),
    setDownloadSpeedLimitKbps: (v: number) => void (downloadSpeedLimitKbps.value = v),
    setPrimaryColorTheme: (v: string) => void (primaryColorTheme.value = v),
    setTheme: (v: Theme) => void (theme.value = v),
    setLocale: (code: string) => setActiveLocale(code),
    setSeasonalEffectsEnabled,
    markDesktopTourCompleted: () => void (hasCompletedDesktopTour.value = true),
    resetDesktopTour: () => void (hasCompletedDesktopTour.value = false),
    completeInitialSetup: () => void (isInitialSetupCompleted.value = true),
    setIsInitialSetupCompleted: (v: boolean) => void (isInitialSetupCompleted.value = v),
  }
})

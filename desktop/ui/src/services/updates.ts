// Update checks and installs of this window: the state every view of the
// window shares, over the shell's updater and process facilities. On Linux
// nothing is installed; the site's packages page is opened instead.

import { reactive } from 'vue'
import { invoke } from '../core/bridge'
import { desktopConfig } from '../core/config'
import { translate } from '../i18n'
import { normalizeBaseUrl } from '../lib/urls'
import * as facilities from '../native/facilities'
import type { DownloadEvent, Update } from '../native/facilities'
import { openExternal } from '../native/shell'

export const UP_TO_DATE_MS = 5_000

export interface UpdateStateShape {
  isCheckingForUpdate: boolean
  isUpdateAvailable: boolean
  isDownloadingUpdate: boolean
  isInstallingUpdate: boolean
  updateProgress: number
  updateStatusText: string
  upToDateMessage: string | null
  updateInfo: { version: string; notes: string; date: string | null } | null
  updateError: string | null
  isLinux: boolean
}

export interface UpdaterDeps {
  check(): Promise<Update | null>
  download(update: Update, onProgress: (event: DownloadEvent) => void): Promise<unknown>
  install(update: Update): Promise<unknown>
  prepareForExit(): Promise<unknown>
  relaunch(): Promise<unknown>
  exit(code: number): Promise<unknown>
  openPackagesPage(url: string): Promise<unknown>
  siteUrl(): string
  userAgent(): string
}

const defaultDeps: UpdaterDeps = {
  check: () => facilities.checkForUpdate(),
  download: (update, onProgress) => facilities.downloadUpdate(update, onProgress),
  install: (update) => facilities.installUpdate(update),
  prepareForExit: () => invoke('prepare_for_exit'),
  relaunch: () => facilities.relaunch(),
  exit: (code) => facilities.exit(code),
  openPackagesPage: (url) => openExternal(url),
  siteUrl: () => desktopConfig().siteUrl,
  userAgent: () => (typeof navigator === 'undefined' ? '' : (navigator.userAgent ?? '')),
}

function messageOf(error: unknown): string | null {
  if (typeof error === 'string') return error || null
  if (error && typeof error === 'object' && 'message' in error) {
    const m = (error as { message: unknown }).message
    if (typeof m === 'string' && m) return m
  }
  return null
}

/** The text of a failed download or install, as the card shows it. */
export function installErrorText(error: unknown): string {
  const message = messageOf(error)
  if (message) return message
  const text = String(error)
  return text && text !== '[object Object]' ? text : translate('updates.install_failed')
}

/**
 * Why a check failed on Linux, in the user's words. The shell's own reason
 * goes to the log: on Linux the program is installed from the site's
 * packages, and what a user can do about a failed check is look there.
 */
export function linuxCheckFailure(error: unknown): string {
  const unconfigured = /has no (public key|endpoint) configured/i.test(messageOf(error) ?? String(error))
  return translate(unconfigured ? 'feedback.updates.not_set_up' : 'feedback.updates.unreachable')
}

/** The site's page of application packages. */
export function packagesPageUrl(siteUrl: string): string {
  return `${(normalizeBaseUrl(siteUrl) || siteUrl).replace(/\/+$/, '')}/apps#linux-packages`
}

export function createUpdater(deps: UpdaterDeps = defaultDeps) {
  const state = reactive<UpdateStateShape>({
    isCheckingForUpdate: false,
    isUpdateAvailable: false,
    isDownloadingUpdate: false,
    isInstallingUpdate: false,
    updateProgress: 0,
    updateStatusText: '',
    upToDateMessage: null,
    updateInfo: null,
    updateError: null,
    isLinux: /linux/i.test(deps.userAgent()),
  })
  let pending: Update | null = null
  let upToDateTimer: ReturnType<typeof setTimeout> | null = null

  const busy = () => state.isCheckingForUpdate || state.isDownloadingUpdate || state.isInstallingUpdate

  function dismissUpToDate(): void {
    if (upToDateTimer !== null) clearTimeout(upToDateTimer)
    upToDateTimer = null
    state.upToDateMessage = null
  }

  async function checkForUpdates(silent = true): Promise<boolean> {
    if (busy()) return false
    state.isCheckingForUpdate = true
    state.updateError = null
    dismissUpToDate()
    try {
      const update = await deps.check()
      if (update) {
        pending = update
        state.isUpdateAvailable = true
        state.updateInfo = { version: update.version, notes: update.notes ?? update.body ?? '', date: update.date ?? null }
        return true
      }
      pending = null
      state.isUpdateAvailable = false
      if (!silent) {
        state.upToDateMessage = translate('updates.latest_version')
        upToDateTimer = setTimeout(dismissUpToDate, UP_TO_DATE_MS)
      }
      return false
    } catch (error) {
      console.warn('Update check failed (expected in dev mode or unconfigured CDN):', error)
      if (!silent) state.updateError = state.isLinux ? linuxCheckFailure(error) : (messageOf(error) ?? translate('updates.check_failed'))
      return false
    } finally {
      state.isCheckingForUpdate = false
    }
  }

  function dismissUpdate(): void {
    state.isUpdateAvailable = false
  }

  function dismissError(): void {
    state.updateError = null
  }

  /** Linux: the site's packages page, where new versions are; the card it came from goes. */
  async function openPackagesPage(): Promise<void> {
    await deps.openPackagesPage(packagesPageUrl(deps.siteUrl())).catch(() => {})
    dismissUpdate()
    dismissError()
  }

  async function installUpdate(): Promise<void> {
    if (state.isLinux) return openPackagesPage()
    if (state.updateError) {
      state.updateError = null
      await checkForUpdates(true)
    }
    const update = pending
    if (!update || state.isDownloadingUpdate || state.isInstallingUpdate) return
    state.isDownloadingUpdate = true
    state.isInstallingUpdate = false
    state.updateProgress = 0
    state.updateStatusText = translate('updates.starting')
    state.updateError = null
    try {
      let total = 0
      let downloaded = 0
      await deps.download(update, (event) => {
        if (event.event === 'Started') {
          total = event.data?.contentLength ?? 0
          state.updateStatusText = translate('updates.downloading')
        } else if (event.event === 'Progress') {
          downloaded += event.data?.chunkLength ?? 0
          if (total > 0) {
            const percent = Math.round(Math.min(100, (downloaded * 100) / total))
            state.updateProgress = percent
            state.updateStatusText = translate('updates.downloading_percent', { percent })
          } else {
            state.updateStatusText = translate('updates.downloading')
          }
        } else if (event.event === 'Finished') {
          state.updateProgress = 100
          state.updateStatusText = translate('updates.download_complete')
        }
      })
      state.isDownloadingUpdate = false
      state.isInstallingUpdate = true
      state.updateStatusText = translate('updates.verifying')
      await deps.install(update)
      state.updateStatusText = translate('updates.applied_restarting')
    } catch (error) {
      console.error('Failed to download or install update:', error)
      state.updateError = installErrorText(error)
      state.isDownloadingUpdate = false
      state.isInstallingUpdate = false
      state.updateStatusText = ''
      return
    }
    try {
      await deps.prepareForExit()
    } catch (error) {
      console.warn('Could not notify prepare_for_exit:', error)
    }
    try {
      await deps.relaunch()
    } catch (error) {
      console.log('Relaunch triggered or handled by updater installer:', error)
      await deps.exit(0).catch(() => {})
    }
  }

  return { state, checkForUpdates, installUpdate, openPackagesPage, dismissUpdate, dismissUpToDate, dismissError }
}

export type Updater = ReturnType<typeof createUpdater>

/** This window's updater; only the main window checks (the shell starts it). */
export const updater: Updater = createUpdater()
export const updateState = updater.state
export const checkForUpdates = (silent = true) => updater.checkForUpdates(silent)

// The core's commands and the shell's facilities that the interface uses,
// all through the page's bridge module.

import { invoke, invokeFacility, isDesktopShell } from '../core/bridge'
import { currentWindowKind } from '../core/window'
import { appGroupApiBase } from '../lib/session'

export const setAuthState = (authenticated: boolean) => invoke<null>('set_auth_state', { authenticated })
export const hideTrayWindow = () => invoke<null>('hide_tray_window')
export const showMainWindow = () => invoke<null>('show_main_window')
export const prepareOauthLoopback = (state: string) => invoke<number>('prepare_oauth_loopback', { state })
export const waitForOauthCallback = () =>
  invoke<{ code?: string | null; state?: string | null; error?: string | null }>('wait_for_oauth_callback')
export const cancelOauthLoopback = () => invoke<null>('cancel_oauth_loopback')
export const isAutostartEnabled = () => invoke<boolean>('is_autostart_enabled')
export const updateAutostart = (enable: boolean, startMinimized: boolean) =>
  invoke<boolean>('update_autostart', { enable, startMinimized })
export const showInFolder = (path: string) => invoke<null>('show_in_folder', { path })

// Credential hand-over and the File Provider domain. Their failures are not
// the user's concern: they are noted at debug level only. Outside the shell
// (a plain browser) nothing is sent and nothing noted.
export async function syncAppGroupAuth(token: string, serverUrl: string): Promise<void> {
  if (!isDesktopShell()) return
  try {
    await invoke('sync_app_group_auth', { token, serverUrl: appGroupApiBase(serverUrl) })
  } catch (error) {
    console.debug('[SyncBadges] Could not sync app group credentials:', String(error))
  }
}

export async function clearAppGroupAuth(): Promise<void> {
  if (!isDesktopShell()) return
  try {
    await invoke('clear_app_group_auth')
  } catch (error) {
    console.debug('[SyncBadges] Could not clear app group credentials:', String(error))
  }
}

export async function registerFileProvider(domainId = 'Korvantis', displayName = 'Korvantis'): Promise<void> {
  if (!isDesktopShell()) return
  try {
    await invoke('register_macos_file_provider', { domainId, displayName })
  } catch (error) {
    console.debug('[SyncBadges] Could not register macOS File Provider domain:', String(error))
  }
}

// Facilities of the shell.
export const openInBrowser = (url: string) => invokeFacility<null>('opener', 'open', { url })
export const autostartFacility = {
  enable: () => invokeFacility<null>('autostart', 'enable'),
  disable: () => invokeFacility<null>('autostart', 'disable'),
  isEnabled: () => invokeFacility<boolean>('autostart', 'is_enabled'),
}
export const downloadDir = () => invokeFacility<string>('path', 'resolve_directory', { directory: 'download' })
export const pickFolder = (options: { title: string; defaultPath?: string }) =>
  invokeFacility<string | string[] | null>('dialog', 'open', { directory: true, multiple: false, ...options })
export const makeDirectory = (path: string) => invokeFacility<null>('fs', 'mkdir', { path, recursive: true })
export const startDragging = () => invokeFacility<null>('window', 'start_dragging')
export const toggleMaximize = () => invokeFacility<null>('window', 'toggle_maximize')

/**
 * The label of this page's window. The shell loads the tray window with its
 * own address, so the address tells the two apart.
 */
export function currentWindowLabel(): 'main' | 'tray' {
  return currentWindowKind()
}

/**
 * Opens a link in the default browser; only web links are ever opened, and
 * when the shell cannot open one it becomes a new page outside the app.
 */
export async function openExternal(url: string): Promise<void> {
  if (!/^https?:\/\//i.test(url)) return
  try {
    await openInBrowser(url)
  } catch {
    try {
      globalThis.window?.open(url, '_blank', 'noopener')
    } catch {
      // nowhere left to open it
    }
  }
}

// Badges and the sync folder's registration. The sync engine never waits on
// them and never sees their failures; outside the shell they do nothing.
export async function setSyncBadge(path: string, status: 'syncing' | 'synced' | 'conflict' | 'none'): Promise<void> {
  if (!isDesktopShell()) return
  try {
    await invoke('set_file_sync_badge', { path, status })
  } catch (error) {
    console.debug('[SyncBadges] Could not set badge:', path, status, String(error))
  }
}

/**
 * Sets a badge and gives the file's own status once badged, in one call (the
 * badge moves the file's change time, which sync records); null outside the
 * shell or when the status cannot be had.
 */
export async function setSyncBadgeWithStatus(path: string, status: 'syncing' | 'synced' | 'conflict' | 'none'): Promise<unknown> {
  if (!isDesktopShell()) return null
  try {
    return await invoke('set_file_sync_badge', { path, status, withStatus: true })
  } catch (error) {
    console.debug('[SyncBadges] Could not set badge:', path, status, String(error))
    return null
  }
}

export async function registerSyncRoot(path: string): Promise<void> {
  if (!isDesktopShell()) return
  try {
    await invoke('register_os_sync_root', { path })
  } catch (error) {
    console.debug('[SyncBadges] Could not register OS sync root:', path, String(error))
  }
}

export async function unregisterSyncRoot(path: string): Promise<void> {
  if (!isDesktopShell()) return
  try {
    await invoke('unregister_os_sync_root', { path })
  } catch (error) {
    console.debug('[SyncBadges] Could not unregister OS sync root:', path, String(error))
  }
}

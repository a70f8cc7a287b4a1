// The web-import dialogs' calls: the service's remote-download endpoints, the
// daemon's inspection, the sign-in capture, and the local runner wired to the
// transfer queue, the file system and the upload.

import { uploadFile } from '@korvantis/upload-core'
import { api, ENDPOINTS, withParams } from '../api/client'
import { invoke } from '../core/bridge'
import { fs, paths } from '../native/facilities'
import { logFailure, serviceMessage } from '../lib/serviceError'
import { readCapabilities, type Capabilities, type InspectResult } from '../lib/webImport/links'
import { runLocalImports, type LocalImportItem, type RunnerOptions } from '../lib/webImport/localRunner'
import { useDriveStore } from '../stores/drive'
import { useUploaderStore } from '../stores/uploader'

export interface ImportOptions {
  quality: string
  limit: number
}

export interface ProviderCredential {
  connected: boolean
  status: 'active' | 'expired' | null
  account_username: string | null
  account_avatar_url: string | null
  last_verified_at: string | null
}

export async function loadCapabilities(): Promise<Capabilities> {
  const { data } = await api.get(ENDPOINTS.REMOTE_DOWNLOAD.CAPABILITIES)
  return readCapabilities(data)
}

export async function inspectOnService(url: string, options: ImportOptions): Promise<InspectResult> {
  const { data } = await api.post(ENDPOINTS.REMOTE_DOWNLOAD.INSPECT, { url, options })
  return data as InspectResult
}

export function inspectWithDaemon(url: string, options: ImportOptions): Promise<InspectResult> {
  return invoke<InspectResult>('inspect_media_url', { url, options })
}

/** Starts the service's downloads; answers the records to track. */
export async function startRemoteDownloads(urls: string[], parentId: string | number | null, options: ImportOptions): Promise<unknown[]> {
  const body: Record<string, unknown> = { parent_id: parentId, is_vault: false, options: { ...options, destination_type: 'downloads' } }
  if (urls.length === 1) body.url = urls[0]
  else body.urls = urls
  const response = await api.post(ENDPOINTS.REMOTE_DOWNLOAD.START, body)
  const data = (response.data ?? {}) as { success?: boolean; downloads?: unknown[]; download?: unknown; message?: string }
  if (data.success !== true && response.status !== 201) throw new Error(data.message || 'Failed to initiate download task.')
  if (Array.isArray(data.downloads)) return data.downloads
  return data.download ? [data.download] : []
}

export async function fetchWebImportsFolderId(): Promise<string | number | null> {
  try {
    const { data } = await api.get(ENDPOINTS.DRIVE.DOWNLOADS_FOLDER)
    return data?.data?.id ?? data?.id ?? null
  } catch (error) {
    logFailure('[WebImportModal] Failed to resolve Web Imports folder:', error)
    return null
  }
}

export async function loadCredentials(): Promise<Record<string, ProviderCredential>> {
  const { data } = await api.get(ENDPOINTS.REMOTE_DOWNLOAD.CREDENTIALS)
  return (data?.providers ?? {}) as Record<string, ProviderCredential>
}

export const NO_SESSION_TEXT = 'No Instagram session cookies were detected.'

/**
 * Captures the session of the sign-in window and hands it to the service.
 * The cookies go to the service once and are never kept, logged or shown here.
 */
export async function captureAndRegisterInstagram(): Promise<ProviderCredential> {
  const captured = await invoke<{ cookies?: Record<string, string> | null; account_username?: string | null; account_avatar_url?: string | null; provider_user_id?: string | null }>('capture_instagram_cookies')
  if (!captured?.cookies || Object.keys(captured.cookies).length === 0) throw new Error(NO_SESSION_TEXT)
  try {
    const { data } = await api.post(withParams(ENDPOINTS.REMOTE_DOWNLOAD.SYNC_CREDENTIAL, { provider: 'instagram' }), {
      cookies: captured.cookies,
      account_username: captured.account_username ?? null,
      account_avatar_url: captured.account_avatar_url ?? null,
      provider_user_id: captured.provider_user_id ?? null,
    })
    return data?.credential as ProviderCredential
  } catch (error) {
    // Only the service's text travels on: the request, with the cookies, stays here.
    throw new Error(serviceMessage(error) ?? 'Failed to connect Instagram account')
  }
}

export function cancelInstagramLogin(): Promise<unknown> {
  return invoke('cancel_instagram_login').catch(() => undefined)
}

export async function disconnectProvider(provider: string): Promise<void> {
  await api.delete(withParams(ENDPOINTS.REMOTE_DOWNLOAD.DELETE_CREDENTIAL, { provider }))
}

/** Starts the local imports; returns at once. */
export function startLocalImports(urls: string[], targetFolderId: string | number | null, isVault: boolean, options: RunnerOptions): void {
  const uploader = useUploaderStore()
  const drive = useDriveStore()
  void runLocalImports(urls, targetFolderId, isVault, options, {
    invoke: (cmd, args) => invoke(cmd, args),
    lstat: (path) => fs.lstat(path),
    remove: (path) => fs.remove(path),
    tempDir: () => paths.resolveDirectory('temp'),
    uploadFile: (request) => uploadFile(request),
    queue: {
      // The task id arrives after the item: the runner sets it once the daemon answers.
      trackLocalRemoteDownload: (record) =>
        uploader.trackLocalRemoteDownload({ id: record.id, title: record.title, sourceUrl: record.url, taskId: undefined as unknown as string, targetFolderName: record.targetFolderName }) as unknown as LocalImportItem,
      cancellationSignal: (id) => uploader.cancellationSignal(id),
      notifyTransferComplete: (title, body) => uploader.notifyTransferComplete(title, body),
    },
    refreshOpenFolder: async () => {
      if (drive.currentSection === 'drive') await drive.fetchFolders(drive.currentFolder?.id ?? null, false)
    },
  })
}

// One-request upload of a local file (a multipart form of at most 50 MiB),
// which serves web imports until they go through the upload engine.

import { api, ENDPOINTS } from '../../api/client'
import { invoke } from '../../core/bridge'
import type { UploadRequest } from './localRunner'

export const SINGLE_POST_LIMIT = 50 * 1024 * 1024
const READ_SIZE = 4 * 1024 * 1024

function cancelled(signal: AbortSignal): Error {
  return Object.assign(new Error('Transfer cancelled'), { name: 'CanceledError', cause: signal.reason })
}

export async function uploadFile(request: UploadRequest): Promise<unknown> {
  const { source, signal } = request
  if (signal.aborted) throw cancelled(signal)
  if (source.size > SINGLE_POST_LIMIT) throw new Error('Files above 50 MB cannot be imported yet.')
  const parts: Uint8Array[] = []
  let read = 0
  while (read < source.size) {
    if (signal.aborted) throw cancelled(signal)
    const chunk = await invoke<Uint8Array>('read_file_chunk', { path: source.localPath, offset: read, size: Math.min(READ_SIZE, source.size - read) })
    if (!chunk || chunk.length === 0) throw new Error('The downloaded file ended early.')
    parts.push(chunk)
    read += chunk.length
  }
  const form = new FormData()
  form.append('file', new Blob(parts as BlobPart[]), source.name)
  if (request.targetFolderId !== null && request.targetFolderId !== undefined) form.append('parent_id', String(request.targetFolderId))
  form.append('behavior', 'keep_both')
  const started = Date.now()
  try {
    const { data } = await api.post(ENDPOINTS.DRIVE.UPLOAD_SINGLE, form, {
      signal,
      onUploadProgress: (e) => {
        const seconds = Math.max(0.001, (Date.now() - started) / 1000)
        // The form's own bytes are not the file's.
        const sent = Math.min(source.size, e.loaded)
        request.onProgress(sent, source.size, Math.round(sent / seconds))
      },
    })
    request.onProgress(source.size, source.size, 0)
    return data
  } catch (error) {
    if (signal.aborted) throw cancelled(signal)
    const message = (error as { response?: { data?: { message?: unknown } } })?.response?.data?.message
    throw new Error(typeof message === 'string' && message ? message : (error as Error)?.message || 'Upload failed')
  }
}

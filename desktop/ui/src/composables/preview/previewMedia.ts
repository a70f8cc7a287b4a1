// Quick look's requests. The service's media are read through the signed
// client (the bearer travels in a header, never in an address) and shown from
// local object URLs; other hosts' addresses and local object URLs are used as
// they are.
import { api, isForeignUrl } from '../../api/client'
import { isPageAnswer, previewText, TEXT_BYTE_LIMIT, type PreviewKind } from '../../lib/preview/quickLook'
import type { FetchedBytes } from './useHeicDecoder'

const LOCAL = /^(blob|data):/i

/** True for an address quick look can hand to an element without a request of its own. */
export function usableAsIs(url: string): boolean {
  return LOCAL.test(url) || (/^https?:\/\//i.test(url) && isForeignUrl(url))
}

function header(headers: unknown, name: string): string {
  const h = headers as { get?: (n: string) => unknown; [k: string]: unknown } | undefined
  const value = typeof h?.get === 'function' ? h.get(name) : h?.[name.toLowerCase()]
  return value === undefined || value === null ? '' : String(value)
}

/** GET of a preview's bytes; the status is answered rather than thrown. */
export async function fetchPreviewBytes(url: string, signal?: AbortSignal, range?: string): Promise<FetchedBytes> {
  if (/^https?:\/\//i.test(url) && isForeignUrl(url)) {
    const response = await fetch(url, { credentials: 'omit', signal, headers: range ? { Range: range } : undefined })
    const blob = await response.blob()
    return { status: response.status, type: response.headers.get('content-type') ?? blob.type, blob }
  }
  const response = await api.get(url, {
    responseType: 'blob',
    signal,
    validateStatus: () => true,
    headers: range ? { Range: range, Accept: '*/*' } : { Accept: '*/*' },
  })
  const blob = response.data instanceof Blob ? response.data : new Blob([response.data ?? ''])
  return { status: response.status, type: header(response.headers, 'content-type') || blob.type, blob, range: header(response.headers, 'content-range') }
}

/**
 * An object URL for the current file's media. An answer that is a page or a
 * JSON error is refused (the viewer shows its fallback instead), and a PDF is
 * always typed as a PDF, whatever the answer said, so a frame can show
 * nothing but the document viewer.
 */
export async function mediaObjectUrl(url: string, kind: PreviewKind, signal?: AbortSignal): Promise<string> {
  if (usableAsIs(url)) return url
  const answer = await fetchPreviewBytes(url, signal)
  if (answer.status < 200 || answer.status >= 300) throw new Error(`HTTP ${answer.status}`)
  if (isPageAnswer(answer.type)) throw new Error(`Invalid response format (${answer.type})`)
  if (!answer.blob.size) throw new Error('Received empty file')
  const blob = kind === 'pdf' ? new Blob([answer.blob], { type: 'application/pdf' }) : answer.blob
  return URL.createObjectURL(blob)
}

/** Total size from a Content-Range answer ("bytes 0-9/1234"); null when unknown. */
export function rangeTotal(contentRange: string | undefined): number | null {
  const m = /\/(\d+)\s*$/.exec(contentRange ?? '')
  return m ? Number(m[1]) : null
}

async function readBounded(blob: Blob, limit: number): Promise<{ bytes: Uint8Array; more: boolean }> {
  const more = blob.size > limit
  const part = more ? blob.slice(0, limit) : blob
  return { bytes: new Uint8Array(await part.arrayBuffer()), more }
}

export class PreviewError extends Error {}

/**
 * The text preview: only the first bytes that can hold the character limit
 * are asked for, so a large log never reaches the page whole.
 */
export async function fetchPreviewTextOf(url: string, signal?: AbortSignal): Promise<{ text: string; truncated: boolean }> {
  const answer = await fetchPreviewBytes(url, signal, `bytes=0-${TEXT_BYTE_LIMIT - 1}`)
  if (answer.status < 200 || answer.status >= 300) {
    let message = ''
    try {
      message = String(JSON.parse(await answer.blob.text())?.message ?? '')
    } catch {
      // no message from the service
    }
    throw new PreviewError(message || `HTTP ${answer.status}`)
  }
  const total = rangeTotal(answer.range)
  const { bytes, more } = await readBounded(answer.blob, TEXT_BYTE_LIMIT)
  return previewText(bytes, answer.type, more || (total !== null && total > bytes.length))
}

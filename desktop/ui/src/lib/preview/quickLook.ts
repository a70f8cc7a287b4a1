// What quick look shows for a file: its kind, where its media come from,
// where it sits in the list being stepped through, and how a text answer is
// cut. No Vue and no requests here.
import { kindExtension } from '../drive/fileKind'

export type PreviewKind = 'picture' | 'video' | 'audio' | 'pdf' | 'text' | 'other'

export const TEXT_LIMIT = 120_000
/** Bytes that always hold the first TEXT_LIMIT characters of UTF-8 text (at most 3 bytes per UTF-16 unit). */
export const TEXT_BYTE_LIMIT = TEXT_LIMIT * 3
export const TRANSCODE_POLL_MS = 3000

const PICTURE = new Set(['jpg', 'jpeg', 'png', 'webp', 'svg', 'gif', 'bmp', 'avif', 'ico', 'tiff', 'heic', 'heif'])
const VIDEO = new Set(['mp4', 'mov', 'mkv', 'avi', 'webm', 'ogg', 'm4v', '3gp', 'wmv', 'flv'])
const AUDIO = new Set(['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'wma', 'aiff'])
const TEXT = new Set(['js', 'ts', 'json', 'html', 'css', 'scss', 'php', 'py', 'rs', 'go', 'md', 'markdown', 'sql', 'sh', 'bash', 'zsh', 'yml', 'yaml', 'txt', 'log', 'env', 'xml', 'csv'])

export interface PreviewFile {
  id: string | number
  name?: string
  hash?: string | null
  extension?: string | null
  mime?: string | null
  type?: string | null
  size?: number
  is_vault?: boolean
  preview_url?: string | null
  stream_url?: string | null
  thumbnail_url?: string | null
  has_thumbnail?: boolean | null
  transcode_status?: string | null
}

const lower = (v: unknown) => (typeof v === 'string' ? v.toLowerCase() : '')

export function isHeicFile(file: PreviewFile): boolean {
  const mime = lower(file.mime)
  const ext = kindExtension(file)
  return mime === 'image/heic' || mime === 'image/heif' || ext === 'heic' || ext === 'heif'
}

export function previewKind(file: PreviewFile): PreviewKind {
  const type = lower(file.type)
  const ext = kindExtension(file)
  if (type === 'image' || isHeicFile(file) || PICTURE.has(ext)) return 'picture'
  if (type === 'video' || VIDEO.has(ext)) return 'video'
  if (type === 'audio' || AUDIO.has(ext)) return 'audio'
  if (ext === 'pdf' || lower(file.mime) === 'application/pdf') return 'pdf'
  if (TEXT.has(ext)) return 'text'
  return 'other'
}

/** The service path of a file's preview bytes (by content hash when known). */
export function previewPath(file: PreviewFile): string {
  const ref = file.hash || String(file.id)
  return `/api/client/v1/drive/entries/${encodeURIComponent(ref)}/preview`
}

/** Where the current file's picture, video, audio or document comes from. */
export function mediaSource(file: PreviewFile, opts: { decodedUrl?: string | null; failedUrls?: ReadonlySet<string>; transcodeStatus?: string | null }): string {
  if (opts.decodedUrl) return opts.decodedUrl
  const kind = previewKind(file)
  if (kind === 'video') {
    const status = opts.transcodeStatus ?? file.transcode_status
    if (!file.is_vault && status === 'ready' && file.stream_url) return file.stream_url
    return `${previewPath(file)}?stream=1`
  }
  if (file.preview_url && !opts.failedUrls?.has(file.preview_url)) return file.preview_url
  return previewPath(file)
}

/** Position of a file in the list, by id compared as text; −1 when absent. */
export function positionOf(file: PreviewFile | null | undefined, files: readonly PreviewFile[]): number {
  if (!file) return -1
  return files.findIndex((f) => String(f.id) === String(file.id))
}

export function neighbours<T extends PreviewFile>(file: T | null | undefined, files: readonly T[]): { position: number; previous: T | null; next: T | null } {
  const position = positionOf(file, files)
  return {
    position,
    previous: position > 0 ? files[position - 1] : null,
    next: position >= 0 && position < files.length - 1 ? files[position + 1] : null,
  }
}

/** The list quick look steps through: the files it can show, and always the one opened. */
export function steppableFiles<T extends PreviewFile>(files: readonly T[], opened: T): T[] {
  return files.filter((f) => previewKind(f) !== 'other' || String(f.id) === String(opened.id))
}

/**
 * The text to show from an answer's bytes: JSON is pretty-printed, anything
 * longer than the limit is cut. `more` says the service holds bytes beyond
 * the ones read.
 */
export function previewText(bytes: Uint8Array, contentType: string, more: boolean): { text: string; truncated: boolean } {
  let text = new TextDecoder('utf-8').decode(bytes)
  if (!more && /json/i.test(contentType)) {
    try {
      text = JSON.stringify(JSON.parse(text), null, 2)
    } catch {
      // not JSON after all: shown as it came
    }
  }
  if (text.length > TEXT_LIMIT) return { text: text.slice(0, TEXT_LIMIT), truncated: true }
  return { text, truncated: more }
}

/** Lines with their numbers, split at new lines. */
export function numberedLines(text: string): string[] {
  return text.split('\n')
}

/**
 * Hands out a ticket per load; a result is applied only while its ticket is
 * still the latest, so a slow answer for a file the user left is dropped.
 */
export function createCurrentGuard() {
  let generation = 0
  return {
    next(): () => boolean {
      const mine = ++generation
      return () => mine === generation
    },
    invalidate() {
      generation++
    },
  }
}

/** Answers that must never be shown as a picture, a document or media. */
export function isPageAnswer(contentType: string): boolean {
  const type = contentType.toLowerCase()
  return type.includes('text/html') || type.includes('application/json') || type.includes('application/xhtml')
}

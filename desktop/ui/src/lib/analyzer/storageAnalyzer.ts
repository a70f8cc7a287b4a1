// The breakdown of the shown files by kind, the large files among them and
// the account's capacity. Its own tables: other views classify files
// differently (an .ogg is audio here, a video in the previewer).

export type Category = 'videos' | 'photos' | 'audio' | 'documents' | 'archives' | 'code_other'
export const CATEGORIES: readonly Category[] = ['videos', 'photos', 'audio', 'documents', 'archives', 'code_other']
export const LARGE_FILE_BYTES = 52_428_800
export const DEFAULT_STORAGE_LIMIT = 1_073_741_824_000

export interface AnalysedFile {
  name?: string | null
  type?: string | null
  mime?: string | null
  extension?: string | null
  size?: number | string | null
}

const EXT = {
  videos: ['mp4', 'mov', 'mkv', 'avi', 'webm', 'm4v', '3gp'],
  photos: ['jpg', 'jpeg', 'png', 'webp', 'svg', 'gif', 'bmp', 'avif', 'ico', 'tiff', 'heic', 'heif'],
  audio: ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac', 'wma'],
  documents: ['pdf', 'doc', 'docx', 'txt', 'rtf', 'xls', 'xlsx', 'ppt', 'pptx'],
  archives: ['zip', 'rar', '7z', 'tar', 'gz', 'bz2', 'iso'],
  code: ['js', 'ts', 'json', 'html', 'css', 'php', 'py', 'rs', 'go', 'md', 'sql', 'sh'],
}

export function sizeOf(file: AnalysedFile): number {
  const n = typeof file.size === 'number' ? file.size : Number(file.size)
  return Number.isFinite(n) && n > 0 ? n : 0
}

/** The file's extension in lower case; a name without a dot has none. */
function extensionOf(file: AnalysedFile): string {
  if (file.extension) return String(file.extension).replace(/^\.+/, '').toLowerCase()
  const name = file.name ?? ''
  const dot = name.lastIndexOf('.')
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : ''
}

export function classify(file: AnalysedFile): Category {
  const type = file.type ?? ''
  const mime = (file.mime ?? '').toLowerCase()
  const ext = extensionOf(file)
  if (type === 'video' || mime.startsWith('video/') || EXT.videos.includes(ext)) return 'videos'
  if (type === 'image' || mime.startsWith('image/') || EXT.photos.includes(ext)) return 'photos'
  if (type === 'audio' || mime.startsWith('audio/') || EXT.audio.includes(ext)) return 'audio'
  if (type === 'document' || type === 'pdf' || mime === 'application/pdf' || EXT.documents.includes(ext)) return 'documents'
  if (EXT.archives.includes(ext)) return 'archives'
  return 'code_other'
}

export interface Breakdown {
  total: number
  bytes: Record<Category, number>
  percent: Record<Category, number>
}

export function breakdown(files: readonly AnalysedFile[]): Breakdown {
  const bytes = Object.fromEntries(CATEGORIES.map((c) => [c, 0])) as Record<Category, number>
  let total = 0
  for (const f of files) {
    const size = sizeOf(f)
    bytes[classify(f)] += size
    total += size
  }
  const divisor = total || 1
  const percent = Object.fromEntries(CATEGORIES.map((c) => [c, Math.round((bytes[c] / divisor) * 100)])) as Record<Category, number>
  return { total, bytes, percent }
}

export function largeFiles<T extends AnalysedFile>(files: readonly T[]): T[] {
  return files.filter((f) => sizeOf(f) >= LARGE_FILE_BYTES).sort((a, b) => sizeOf(b) - sizeOf(a))
}

export function capacity(user: { used_storage?: unknown; storage_limit?: unknown } | null | undefined): { used: number; limit: number } {
  const used = Number(user?.used_storage)
  const limit = Number(user?.storage_limit)
  return { used: Number.isFinite(used) && used > 0 ? used : 0, limit: Number.isFinite(limit) && limit > 0 ? limit : DEFAULT_STORAGE_LIMIT }
}

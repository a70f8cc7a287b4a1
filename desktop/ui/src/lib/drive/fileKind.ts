// The kind of a file, which picks its picture and icon.

export type FileKind = 'image' | 'video' | 'audio' | 'document' | 'code' | 'archive' | 'other'

const IMAGE = new Set(['jpg', 'jpeg', 'png', 'webp', 'svg', 'gif', 'bmp', 'avif', 'ico', 'tiff', 'heic', 'heif'])
const VIDEO = new Set(['mp4', 'mov', 'mkv', 'avi', 'webm', 'm4v', '3gp'])
const AUDIO = new Set(['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac', 'wma'])
const DOCUMENT = new Set(['doc', 'docx', 'txt', 'rtf', 'xls', 'xlsx', 'ppt', 'pptx'])
const CODE = new Set(['js', 'ts', 'json', 'html', 'css', 'php', 'py', 'rs', 'go', 'md', 'sql', 'sh'])
const ARCHIVE = new Set(['zip', 'rar', '7z', 'tar', 'gz', 'bz2', 'iso'])

export function kindExtension(file: { extension?: unknown; name?: unknown }): string {
  if (typeof file.extension === 'string' && file.extension) return file.extension.toLowerCase()
  const name = typeof file.name === 'string' ? file.name : ''
  const dot = name.lastIndexOf('.')
  return (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase()
}

export function fileKind(file: { type?: unknown; mime?: unknown; extension?: unknown; name?: unknown }): FileKind {
  const type = typeof file.type === 'string' ? file.type : ''
  const mime = typeof file.mime === 'string' ? file.mime : ''
  const ext = kindExtension(file)
  if (type === 'image' || mime.startsWith('image/') || IMAGE.has(ext)) return 'image'
  if (type === 'video' || mime.startsWith('video/') || VIDEO.has(ext)) return 'video'
  if (type === 'audio' || mime.startsWith('audio/') || AUDIO.has(ext)) return 'audio'
  if (ext === 'pdf' || type === 'pdf' || mime === 'application/pdf' || type === 'document' || DOCUMENT.has(ext)) return 'document'
  if (type === 'code' || CODE.has(ext)) return 'code'
  if (ARCHIVE.has(ext)) return 'archive'
  return 'other'
}

/** The list's item count text: "1 item", "3 items", or a dash when unknown. */
export function folderItemCount(folder: { items_count?: unknown; files_count?: unknown; folders_count?: unknown }): number | null {
  if (folder.items_count !== undefined && folder.items_count !== null) return Number(folder.items_count) || 0
  if (folder.files_count == null && folder.folders_count == null) return null
  return (Number(folder.files_count) || 0) + (Number(folder.folders_count) || 0)
}

export type EmptyKind = 'folder' | 'favorites' | 'recent' | 'trash' | 'vault' | 'transfers' | 'camera_uploads' | 'screenshots' | 'remote_downloads'

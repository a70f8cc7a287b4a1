// The tray popup's "Recent Activity": files synced, transferred or changed in
// the cloud, merged into one newest-first list of at most ACTIVITY_LIMIT rows.
import { entryDisplayName } from '../drive/helpers'
import type { DriveFile } from '../drive/normalize'

export const ACTIVITY_LIMIT = 20
/** Two files whose sizes differ by less than this are taken as the same file. */
const SIZE_SLACK = 512

export type ActivityType = 'synced' | 'upload' | 'download' | 'cloud'

export interface ActivityItem {
  id: string
  name: string
  path?: string
  localPath?: string
  size: number
  time: number
  type: ActivityType
  statusLabel: string
  fileId?: DriveFile['id']
  hash?: string
  hasThumbnail?: boolean
  thumbnailUrl?: string
  driveFile?: DriveFile
  shareUrl?: string
}

export interface ManifestEntryLike {
  isFolder?: boolean
  status?: string
  lastSyncedAt?: number
  localSize?: number
}

export interface TransferLike {
  id: string
  name: string
  size?: number
  status: string
  direction: 'upload' | 'download' | string
  completedAt?: number
  localPath?: string
  shareUrl?: string
  isFolder?: boolean
}

export interface ActivitySources {
  /** The sync manifest's entries, or null when sync is off or there is no engine. */
  manifestEntries: Record<string, ManifestEntryLike> | null
  syncRoot: string | null
  transfers: ReadonlyArray<TransferLike>
  recentFiles: ReadonlyArray<DriveFile>
  driveFiles: ReadonlyArray<DriveFile>
  files: ReadonlyArray<DriveFile>
  now: number
}

const STATUS_LABEL: Record<ActivityType, string> = {
  synced: 'tray.status.synced',
  upload: 'tray.status.uploaded',
  download: 'tray.status.downloaded',
  cloud: 'tray.status.cloud',
}

/** A manifest key without its "pair:<id>:" prefix and leading slashes. */
export function stripPairPrefix(key: string): string {
  return key.replace(/^pair:[^:]*:/, '').replace(/^\/+/, '')
}

function baseName(path: string): string {
  const parts = path.split('/')
  return parts[parts.length - 1] ?? path
}

export function findDriveEntry(
  name: string,
  size: number | undefined,
  sources: Pick<ActivitySources, 'recentFiles' | 'driveFiles' | 'files'>,
): DriveFile | undefined {
  const byName = (f: DriveFile) => f.name === name || entryDisplayName(f) === name
  const named = sources.recentFiles.find(byName) ?? sources.driveFiles.find(byName)
  if (named || size === undefined) return named
  return sources.files.find((f) => f.name === name && Math.abs((Number(f.size) || 0) - size) < SIZE_SLACK)
}

function withEntry(item: ActivityItem, entry: DriveFile | undefined): ActivityItem {
  if (!entry) return item
  return {
    ...item,
    fileId: entry.id,
    hash: entry.hash,
    hasThumbnail: entry.has_thumbnail,
    thumbnailUrl: entry.thumbnail_url,
    driveFile: entry,
    shareUrl: item.shareUrl ?? entry.share_url,
  }
}

function entryTime(entry: DriveFile, now: number): number {
  const parsed = Date.parse(String(entry.created_at ?? entry.updated_at ?? ''))
  return Number.isFinite(parsed) && parsed > 0 ? parsed : now
}

const INHERITED = ['localPath', 'shareUrl', 'fileId', 'driveFile', 'hash', 'hasThumbnail', 'thumbnailUrl'] as const

export function buildActivity(sources: ActivitySources): ActivityItem[] {
  const items: ActivityItem[] = []

  for (const [key, entry] of Object.entries(sources.manifestEntries ?? {})) {
    if (entry.status !== 'synced' || !entry.lastSyncedAt || entry.isFolder) continue
    const path = stripPairPrefix(key)
    if (!path || path === '.') continue
    const name = baseName(path)
    const size = Number(entry.localSize) || 0
    const item: ActivityItem = {
      id: `sync-${key}`,
      name,
      path,
      localPath: sources.syncRoot ? `${sources.syncRoot}/${path}` : undefined,
      size,
      time: entry.lastSyncedAt,
      type: 'synced',
      statusLabel: STATUS_LABEL.synced,
    }
    items.push(withEntry(item, findDriveEntry(name, size, sources)))
  }

  for (const transfer of sources.transfers) {
    if (transfer.status !== 'completed' || transfer.isFolder) continue
    const type: ActivityType = transfer.direction === 'download' ? 'download' : 'upload'
    const size = Number(transfer.size) || 0
    const item: ActivityItem = {
      id: `transfer-${transfer.id}`,
      name: transfer.name,
      localPath: transfer.localPath,
      size,
      time: transfer.completedAt ?? sources.now,
      type,
      statusLabel: STATUS_LABEL[type],
      shareUrl: transfer.shareUrl,
    }
    items.push(withEntry(item, findDriveEntry(transfer.name, size, sources)))
  }

  for (const file of sources.recentFiles) {
    items.push(
      withEntry(
        {
          id: `cloud-${file.id}`,
          name: entryDisplayName(file),
          size: Number(file.size) || 0,
          time: entryTime(file, sources.now),
          type: 'cloud',
          statusLabel: STATUS_LABEL.cloud,
        },
        file,
      ),
    )
  }

  items.sort((a, b) => b.time - a.time)
  const merged: ActivityItem[] = []
  const byIdentity = new Map<string, ActivityItem>()
  for (const item of items) {
    const identity = `${item.name.toLowerCase()}\u0000${item.size}`
    const first = byIdentity.get(identity)
    if (!first) {
      byIdentity.set(identity, item)
      merged.push(item)
      continue
    }
    const target = first as unknown as Record<string, unknown>
    for (const field of INHERITED) if (target[field] === undefined) target[field] = item[field]
  }
  return merged.slice(0, ACTIVITY_LIMIT)
}

const IMAGE_EXTENSIONS = ['jpg', 'jpeg', 'png', 'gif', 'webp', 'svg', 'bmp', 'ico', 'avif', 'tiff', 'heic', 'heif']
const MEDIA_EXTENSIONS = [...IMAGE_EXTENSIONS, 'mp4', 'mov', 'webm', 'mkv', 'm4v', '3gp']

export function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.')
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : ''
}

export const isImageName = (name: string) => IMAGE_EXTENSIONS.includes(extensionOf(name))
export const isMediaName = (name: string) => MEDIA_EXTENSIONS.includes(extensionOf(name))

/** Whether the popup tries a picture for this row at all. */
export function wantsThumbnail(item: ActivityItem): boolean {
  return isMediaName(item.name) || !!item.hasThumbnail || !!item.thumbnailUrl
}

export function localImageType(name: string): string {
  const ext = extensionOf(name)
  if (ext === 'png') return 'image/png'
  if (ext === 'gif') return 'image/gif'
  if (ext === 'webp') return 'image/webp'
  if (ext === 'svg') return 'image/svg+xml'
  return 'image/jpeg'
}

export type FileIconKind = 'image' | 'video' | 'audio' | 'archive' | 'document' | 'generic'

const ICON_KINDS: Array<[FileIconKind, string[]]> = [
  ['image', ['jpg', 'jpeg', 'png', 'gif', 'webp', 'svg']],
  ['video', ['mp4', 'mov', 'mkv', 'avi', 'webm']],
  ['audio', ['mp3', 'wav', 'flac', 'aac', 'm4a']],
  ['archive', ['zip', 'rar', '7z', 'tar', 'gz']],
  ['document', ['pdf', 'doc', 'docx', 'txt', 'md']],
]

export function fileIconKind(name: string): FileIconKind {
  const ext = extensionOf(name)
  return ICON_KINDS.find(([, exts]) => exts.includes(ext))?.[0] ?? 'generic'
}

export interface StorageMeter {
  percent: number
  tone: 'danger' | 'warning' | 'normal'
}

export function trayStorageMeter(used: number, limit: number): StorageMeter {
  const percent = limit > 0 ? Math.min(100, Math.round((used / limit) * 100)) : 0
  return { percent, tone: percent > 90 ? 'danger' : percent > 75 ? 'warning' : 'normal' }
}

/** The local path a row reveals: its own, else the sync root joined with its path. */
export function revealPath(item: ActivityItem, syncRoot: string | null): string | null {
  if (item.localPath) return item.localPath
  if (syncRoot && item.path) return `${syncRoot}/${stripPairPrefix(item.path)}`
  return null
}

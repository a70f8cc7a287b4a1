// Reads the service's listing answers, which come in two forms: separate
// `folders` and `files` arrays (every field kept), or one list of entries in
// one of several wrappers (only the known fields kept).

export type Id = string | number

export interface DriveFolder {
  id: Id
  name: string
  type?: string
  size?: number
  parent_id?: Id | null
  parent_name?: string
  files_count?: number
  folders_count?: number
  items_count?: number
  is_favorite: boolean
  updated_at?: string
  created_at?: string
  folder_type?: string
  capabilities?: { can_edit?: boolean; can_delete?: boolean; can_upload?: boolean }
  is_vault?: boolean
  trashed?: boolean
  [key: string]: unknown
}

export interface DriveFile {
  id: Id
  name: string
  size: number
  extension: string
  mime?: string
  hash?: string
  slug?: string
  share_url?: string
  has_thumbnail?: boolean
  thumbnail_url?: string
  thumbnail_version?: string | number
  preview_url?: string
  stream_url?: string
  transcode_status?: string
  parent_id?: Id | null
  parent_name?: string
  is_favorite: boolean
  updated_at?: string
  created_at?: string
  type?: string
  capabilities?: { can_edit?: boolean; can_delete?: boolean; can_upload?: boolean }
  is_vault?: boolean
  trashed?: boolean
  duration?: string
  [key: string]: unknown
}

export type DriveEntry = DriveFolder | DriveFile

export interface Listing {
  folders: DriveFolder[]
  files: DriveFile[]
}

export type FavoriteLookup = (id: Id) => boolean

type Raw = Record<string, unknown>

const isObject = (v: unknown): v is Raw => typeof v === 'object' && v !== null && !Array.isArray(v)
const present = (v: unknown) => v !== undefined && v !== null

function toNumber(v: unknown): number | undefined {
  if (!present(v) || v === '') return undefined
  const n = Number(v)
  return Number.isFinite(n) ? n : undefined
}

function favouriteOf(raw: Raw, lookup?: FavoriteLookup): boolean {
  if (present(raw.is_favorite)) return Boolean(raw.is_favorite)
  if (lookup && present(raw.id)) return lookup(raw.id as Id)
  return false
}

function itemsCount(raw: Raw): number | undefined {
  const own = toNumber(raw.items_count)
  if (own !== undefined) return own
  if (!present(raw.files_count) && !present(raw.folders_count)) return undefined
  return (toNumber(raw.files_count) ?? 0) + (toNumber(raw.folders_count) ?? 0)
}

export function extensionOf(raw: Raw): string {
  if (typeof raw.extension === 'string' && raw.extension.replace(/^\.+/, '') !== '') return raw.extension.replace(/^\.+/, '')
  const name = typeof raw.name === 'string' ? raw.name : ''
  const dot = name.lastIndexOf('.')
  if (dot >= 0) return name.slice(dot + 1)
  if (typeof raw.type === 'string') return raw.type
  return ''
}

function text(v: unknown): string | undefined {
  return typeof v === 'string' && v !== '' ? v : undefined
}

function thumbnailUrlOf(raw: Raw): string | undefined {
  const mime = typeof raw.mime === 'string' ? raw.mime : ''
  return (
    text(raw.thumbnail_url) ??
    text(raw.thumbnail) ??
    (mime.startsWith('image/') ? (text(raw.url) ?? text(raw.download_url)) : undefined)
  )
}

const previewUrlOf = (raw: Raw) => text(raw.preview_url) ?? text(raw.url) ?? text(raw.download_url)

function defined<T extends Raw>(record: T): T {
  for (const key of Object.keys(record)) if (record[key] === undefined) delete record[key]
  return record
}

function fullFolder(raw: Raw, lookup?: FavoriteLookup): DriveFolder {
  const folder: Raw = { ...raw, is_favorite: favouriteOf(raw, lookup) }
  if (present(raw.size)) folder.size = toNumber(raw.size)
  if (present(raw.files_count)) folder.files_count = toNumber(raw.files_count)
  if (present(raw.folders_count)) folder.folders_count = toNumber(raw.folders_count)
  folder.items_count = itemsCount(raw)
  return defined(folder) as DriveFolder
}

function fullFile(raw: Raw, lookup?: FavoriteLookup): DriveFile {
  const file: Raw = { ...raw, is_favorite: favouriteOf(raw, lookup), extension: extensionOf(raw) }
  file.thumbnail_url = thumbnailUrlOf(raw)
  file.preview_url = previewUrlOf(raw)
  return defined(file) as DriveFile
}

function leanFolder(raw: Raw, lookup?: FavoriteLookup): DriveFolder {
  return defined({
    id: raw.id as Id,
    name: String(raw.name ?? ''),
    size: toNumber(raw.size),
    parent_id: (raw.parent_id as Id | null | undefined) ?? null,
    parent_name: text(raw.parent_name) ?? 'My Drive',
    files_count: toNumber(raw.files_count),
    folders_count: toNumber(raw.folders_count),
    items_count: itemsCount(raw),
    is_favorite: favouriteOf(raw, lookup),
    updated_at: raw.updated_at as string | undefined,
  })
}

function leanFile(raw: Raw, lookup: FavoriteLookup | undefined, share: (v: string) => string): DriveFile {
  const shareUrl = text(raw.share_url)
  return defined({
    id: raw.id as Id,
    name: String(raw.name ?? ''),
    size: present(raw.size) ? (raw.size as number) : 0,
    extension: extensionOf(raw),
    mime: raw.mime as string | undefined,
    slug: text(raw.slug) ?? text(raw.hash),
    hash: text(raw.hash),
    share_url: shareUrl ? share(shareUrl) : undefined,
    has_thumbnail: Boolean(raw.has_thumbnail || raw.thumbnail_url || raw.thumbnail),
    thumbnail_url: thumbnailUrlOf(raw),
    thumbnail_version: raw.thumbnail_version as string | number | undefined,
    preview_url: previewUrlOf(raw),
    stream_url: text(raw.stream_url),
    transcode_status: text(raw.transcode_status),
    parent_id: (raw.parent_id as Id | null | undefined) ?? null,
    parent_name: text(raw.parent_name) ?? 'My Drive',
    is_favorite: favouriteOf(raw, lookup),
    updated_at: raw.updated_at as string | undefined,
  })
}

function entriesOf(data: unknown): unknown[] {
  if (!isObject(data)) return Array.isArray(data) ? data : []
  const entries = data.entries
  for (const candidate of [data.results, isObject(entries) ? entries.data : undefined, entries, data.data]) {
    if (Array.isArray(candidate)) return candidate
  }
  return []
}

/**
 * A listing answer as lists of folders and files. Entries that are not
 * objects or carry no id are left out: the views key and select by id.
 */
export function normalizeListing(
  data: unknown,
  lookup?: FavoriteLookup,
  share: (value: string) => string = (v) => v,
): Listing {
  if (!present(data)) return { folders: [], files: [] }
  const usable = (e: unknown): e is Raw => isObject(e) && present(e.id)
  if (isObject(data) && Array.isArray(data.folders) && Array.isArray(data.files)) {
    return {
      folders: data.folders.filter(usable).map((f) => fullFolder(f, lookup)),
      files: data.files.filter(usable).map((f) => fullFile(f, lookup)),
    }
  }
  const folders: DriveFolder[] = []
  const files: DriveFile[] = []
  for (const raw of entriesOf(data)) {
    if (!usable(raw)) continue
    if (raw.type === 'folder') folders.push(leanFolder(raw, lookup))
    else files.push(leanFile(raw, lookup, share))
  }
  return { folders, files }
}

/** How many entries the whole listing holds and a page brings, where the answer says so. */
export function listingCounts(data: unknown): { total: number | null; perPage: number | null } {
  const count = (v: unknown, least: number) => {
    const n = toNumber(v)
    return n !== undefined && n >= least ? n : null
  }
  if (!isObject(data) || !isObject(data.entries)) return { total: null, perPage: null }
  return { total: count(data.entries.total, 0), perPage: count(data.entries.per_page, 1) }
}

/** Whether a listing answer says that more pages follow. */
export function listingHasMore(data: unknown, acceptTopLevelNext = false): boolean {
  if (!isObject(data)) return false
  const entries = data.entries
  if (isObject(entries)) {
    if (present(entries.next_page_url) && entries.next_page_url !== '') return true
    const current = toNumber(entries.current_page)
    const last = toNumber(entries.last_page)
    if (current !== undefined && last !== undefined && current < last) return true
  }
  if (data.has_more === true) return true
  return acceptTopLevelNext && present(data.next_page_url) && data.next_page_url !== ''
}

/** Appends entries whose id (as text) is not yet present. */
/** Ids go to the service as numbers when they are numbers in disguise. */
export function wireId(id: Id): Id {
  const n = Number(id)
  return Number.isFinite(n) && n !== 0 ? n : id
}

export function appendUnseen<T extends { id: Id }>(current: readonly T[], more: readonly T[]): T[] {
  const seen = new Set(current.map((e) => String(e.id)))
  const out = current.slice()
  for (const entry of more) {
    const key = String(entry.id)
    if (seen.has(key)) continue
    seen.add(key)
    out.push(entry)
  }
  return out
}

export const isFolderEntry = (e: DriveEntry | null | undefined): e is DriveFolder => !!e && (e as Raw).type === 'folder'

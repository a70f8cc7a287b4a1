// The order of the shown entries and the sort choice the window keeps.

import type { DriveFile, DriveFolder } from './normalize'

export const SORT_KEYS = ['name', 'updated_at', 'created_at', 'date', 'size', 'type', 'extension'] as const
export type SortKey = (typeof SORT_KEYS)[number]
export type SortDirection = 'asc' | 'desc'

export const SORT_BY_KEY = 'korvantis_drive_sort_by'
export const SORT_DIR_KEY = 'korvantis_drive_sort_dir'

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' })
const byName = (a: { name?: unknown }, b: { name?: unknown }) => collator.compare(String(a.name ?? ''), String(b.name ?? ''))
const str = (v: unknown) => (v === undefined || v === null ? '' : String(v))
const textCompare = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0)

export function isSortKey(value: unknown): value is SortKey {
  return typeof value === 'string' && (SORT_KEYS as readonly string[]).includes(value)
}

export function storedSort(key: string | null, dir: string | null): { sortBy: SortKey; sortDirection: SortDirection } {
  return { sortBy: isSortKey(key) ? key : 'name', sortDirection: dir === 'desc' ? 'desc' : 'asc' }
}

const sameKey = (a: SortKey, b: SortKey) => a === b || ((a === 'date' || a === 'created_at') && (b === 'date' || b === 'created_at'))

/** Choosing the current key flips the direction; a new key starts in its natural direction. */
export function chooseSort(current: { sortBy: SortKey; sortDirection: SortDirection }, key: SortKey) {
  if (sameKey(current.sortBy, key)) return { sortBy: current.sortBy, sortDirection: (current.sortDirection === 'asc' ? 'desc' : 'asc') as SortDirection }
  const desc = key === 'updated_at' || key === 'created_at' || key === 'date' || key === 'size'
  return { sortBy: key, sortDirection: (desc ? 'desc' : 'asc') as SortDirection }
}

function fileExtension(f: DriveFile): string {
  if (typeof f.extension === 'string' && f.extension) return f.extension.toLowerCase()
  const dot = f.name.lastIndexOf('.')
  return dot >= 0 ? f.name.slice(dot + 1).toLowerCase() : ''
}

function folderSize(f: DriveFolder): number {
  return Number(f.size ?? f.items_count ?? f.files_count ?? 0) || 0
}

export function folderComparator(key: SortKey): (a: DriveFolder, b: DriveFolder) => number {
  switch (key) {
    case 'updated_at':
      return (a, b) => textCompare(str(a.updated_at), str(b.updated_at))
    case 'created_at':
    case 'date':
      return (a, b) => textCompare(str(a.created_at ?? a.updated_at), str(b.created_at ?? b.updated_at))
    case 'size':
      return (a, b) => folderSize(a) - folderSize(b) || byName(a, b)
    default:
      return byName
  }
}

export function fileComparator(key: SortKey): (a: DriveFile, b: DriveFile) => number {
  switch (key) {
    case 'updated_at':
      return (a, b) => textCompare(str(a.updated_at), str(b.updated_at))
    case 'created_at':
    case 'date':
      return (a, b) => textCompare(str(a.created_at ?? a.updated_at), str(b.created_at ?? b.updated_at))
    case 'size':
      return (a, b) => (Number(a.size) || 0) - (Number(b.size) || 0) || byName(a, b)
    case 'extension':
      return (a, b) => collator.compare(fileExtension(a), fileExtension(b)) || byName(a, b)
    case 'type':
      return (a, b) =>
        textCompare(str(a.type ?? a.mime).toLowerCase(), str(b.type ?? b.mime).toLowerCase()) ||
        textCompare(str(a.extension), str(b.extension))
    default:
      return byName
  }
}

function directed<T>(cmp: (a: T, b: T) => number, dir: SortDirection) {
  return dir === 'desc' ? (a: T, b: T) => -cmp(a, b) : cmp
}

export function sortFolders(list: readonly DriveFolder[], key: SortKey, dir: SortDirection): DriveFolder[] {
  return list.slice().sort(directed(folderComparator(key), dir))
}

export function sortFiles(list: readonly DriveFile[], key: SortKey, dir: SortDirection): DriveFile[] {
  return list.slice().sort(directed(fileComparator(key), dir))
}

/** Recent lists the newest first, whatever the chosen sort. */
export function sortRecent(list: readonly DriveFile[]): DriveFile[] {
  return list.slice().sort((a, b) => textCompare(str(b.created_at), str(a.created_at)) || (Number(b.id) || 0) - (Number(a.id) || 0))
}

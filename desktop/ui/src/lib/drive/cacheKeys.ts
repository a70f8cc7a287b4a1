// Local-storage keys of the drive and how their values are read back.

import { readJson, safeStorage } from '../storage'
import type { DriveFile, DriveFolder } from './normalize'
import type { TreeNode } from './helpers'

export const DRIVE_KEYS = {
  tree: 'korvantis_cached_tree',
  root: 'korvantis_cached_root_entries',
  favorites: 'korvantis_cached_favorite_entries',
  recent: 'korvantis_cached_recent_entries',
  favoriteIds: 'korvantis_favorite_ids',
  sidebarCollapsed: 'korvantis_sidebar_collapsed',
} as const

export function writeJson(key: string, value: unknown): void {
  try {
    safeStorage.setItem(key, JSON.stringify(value))
  } catch {
    // a value that cannot be written (quota, cycles) stays in memory only
  }
}

const arrayOr = <T>(v: unknown): T[] | null => (Array.isArray(v) ? (v as T[]) : null)

export function readRootCache(): { folders: DriveFolder[]; files: DriveFile[]; currentFolder: DriveFolder | null } | null {
  const v = readJson<Record<string, unknown>>(DRIVE_KEYS.root)
  if (!v || typeof v !== 'object') return null
  const folders = arrayOr<DriveFolder>(v.folders)
  const files = arrayOr<DriveFile>(v.files)
  if (!folders || !files) return null
  const cf = v.currentFolder && typeof v.currentFolder === 'object' ? (v.currentFolder as DriveFolder) : null
  return { folders, files, currentFolder: cf }
}

export function readFavoritesCache(): { folders: DriveFolder[]; files: DriveFile[] } {
  const v = readJson<Record<string, unknown>>(DRIVE_KEYS.favorites)
  return { folders: arrayOr<DriveFolder>(v?.folders) ?? [], files: arrayOr<DriveFile>(v?.files) ?? [] }
}

export function readRecentCache(): DriveFile[] {
  const v = readJson<Record<string, unknown>>(DRIVE_KEYS.recent)
  return arrayOr<DriveFile>(v?.files) ?? []
}

export function readTreeCache(): TreeNode[] | null {
  const v = readJson<unknown>(DRIVE_KEYS.tree)
  return Array.isArray(v) ? (v as TreeNode[]) : null
}

export function readFavoriteIds(): Set<string> {
  const v = readJson<unknown>(DRIVE_KEYS.favoriteIds)
  return new Set(Array.isArray(v) ? v.map((x) => String(x)) : [])
}

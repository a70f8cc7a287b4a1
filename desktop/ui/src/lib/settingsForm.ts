// Rules of the settings window's forms, kept apart from the window so that
// they can be checked on their own.

import { BUILTIN_IGNORE_PATTERNS } from './sync/manifest'

export type FolderId = string | number
export type PairDirection = 'two_way' | 'upload_only' | 'download_only'

export const MIN_BRAKE_THRESHOLD = 3
export const MAX_BRAKE_THRESHOLD = 100

/** A folder path as compared for overlap: trimmed, without trailing separators. */
export function comparablePath(path: string | null | undefined): string {
  return (path ?? '').trim().replace(/[/\\]+$/, '')
}

/** The sync folder and the download folder are the same folder. */
export function foldersOverlap(syncRoot: string | null | undefined, downloadPath: string | null | undefined): boolean {
  const a = comparablePath(syncRoot)
  const b = comparablePath(downloadPath)
  return a !== '' && b !== '' && a === b
}

/**
 * What adding the typed ignore pattern does: the list with it added; or the
 * reason it is not added, which the window says (sync ignores the built-in
 * patterns whatever the list holds, so they are not stored in it); or
 * nothing for a blank field.
 */
export type IgnorePatternAnswer = { add: string[] } | { already: 'builtin' | 'listed'; pattern: string } | null

export function ignorePatternAnswer(patterns: readonly string[], typed: string): IgnorePatternAnswer {
  const pattern = typed.trim()
  if (pattern === '') return null
  if ((BUILTIN_IGNORE_PATTERNS as readonly string[]).includes(pattern)) return { already: 'builtin', pattern }
  if (patterns.includes(pattern)) return { already: 'listed', pattern }
  return { add: [...patterns, pattern] }
}

/**
 * The deletion count that trips the safety brake, from what was typed: never
 * below the smallest allowed; null when the field holds no number, so that
 * the stored value stays.
 */
export function brakeThreshold(typed: string | number): number | null {
  if (typeof typed === 'string' && typed.trim() === '') return null
  const n = Number(typed)
  if (!Number.isFinite(n)) return null
  return Math.max(MIN_BRAKE_THRESHOLD, Math.round(n))
}

/** The last component of a local path, or the fallback for a path without one. */
export function lastPathComponent(path: string, fallback: string): string {
  const parts = path.trim().split(/[/\\]+/).filter(Boolean)
  return parts.length ? parts[parts.length - 1] : fallback
}

export interface PairFormState {
  localPath: string
  remoteFolderId: FolderId | null
  remoteFolderName: string
  syncDirection: PairDirection
  createNewFolder: boolean
}

export interface PairValues {
  localPath: string
  remoteFolderId: FolderId | null
  remoteFolderName: string
  syncDirection: PairDirection
}

/**
 * What saving the folder-pair form stores, or 'no-local-path' when no local
 * folder is chosen. An existing cloud folder chosen from the list gives its
 * own name, whatever was typed.
 */
export function pairValues(
  form: PairFormState,
  rootFolders: ReadonlyArray<{ id: FolderId; name: string }>,
  fallback: string,
): PairValues | 'no-local-path' {
  const localPath = form.localPath.trim()
  if (localPath === '') return 'no-local-path'
  const chosen =
    !form.createNewFolder && form.remoteFolderId != null
      ? rootFolders.find((f) => String(f.id) === String(form.remoteFolderId))
      : undefined
  const typed = form.remoteFolderName.trim()
  return {
    localPath,
    remoteFolderId: chosen ? chosen.id : form.createNewFolder ? null : form.remoteFolderId,
    remoteFolderName: chosen?.name || typed || lastPathComponent(localPath, fallback),
    syncDirection: form.syncDirection,
  }
}

// Which operations a view offers for an entry. The context is the drive
// store or any part of it: `currentSection`, `currentFolder`, `breadcrumbs`
// and, for a view that has one, the list of selected entry records.

import { isDownloadsFolder, isProtectedSystemFolder, type EntryLike } from './systemFolders'

export interface CapabilityContext {
  currentSection?: string | null
  currentFolder?: EntryLike | null
  breadcrumbs?: ReadonlyArray<EntryLike | null | undefined> | null
  selectedEntries?: ReadonlyArray<EntryLike | null | undefined> | null
}

function selected(context: CapabilityContext | null | undefined): EntryLike[] {
  const list = context?.selectedEntries
  return Array.isArray(list) ? (list.filter((e) => e && typeof e === 'object') as EntryLike[]) : []
}

export function isVaultContext(entry: EntryLike | null | undefined, context?: CapabilityContext | null): boolean {
  if (entry?.is_vault) return true
  if (!context) return false
  if (context.currentSection === 'vault') return true
  if (context.currentFolder?.is_vault) return true
  if (Array.isArray(context.breadcrumbs) && context.breadcrumbs.some((c) => c?.is_vault)) return true
  return selected(context).some((e) => e.is_vault)
}

function isProtectedHere(entry: EntryLike, context: CapabilityContext | null | undefined): boolean {
  return (
    isProtectedSystemFolder(entry, context?.currentFolder ?? null, context?.breadcrumbs ?? null) ||
    isProtectedSystemFolder(entry)
  )
}

function anySelectedProtected(context: CapabilityContext | null | undefined): boolean {
  return selected(context).some((e) => isProtectedHere(e, context))
}

/** Also decides whether an entry may be added to favourites. */
export function canMoveEntry(entry: EntryLike | null | undefined, context?: CapabilityContext | null): boolean {
  if (isVaultContext(entry, context)) return false
  if (entry && isProtectedHere(entry, context)) return false
  return !anySelectedProtected(context)
}

export function canRenameEntry(entry: EntryLike | null | undefined, context?: CapabilityContext | null): boolean {
  if (!entry) return false
  if (isProtectedHere(entry, context)) return false
  return entry.capabilities?.can_edit === true
}

export function canDeleteEntry(entry: EntryLike | null | undefined, context?: CapabilityContext | null): boolean {
  if (!entry) return false
  if (isProtectedHere(entry, context)) return false
  if (anySelectedProtected(context)) return false
  return entry.capabilities?.can_delete === true
}

const NO_UPLOAD_AT_ROOT = new Set([
  'recents',
  'recent',
  'favorites',
  'favorite',
  'shared',
  'shared-by-me',
  'trash',
  'recovery',
  'downloads',
  'camera-uploads',
  'camera_uploads',
  'search',
])

export function canUploadTo(entry: EntryLike | null | undefined, context?: CapabilityContext | null): boolean {
  const view = context?.currentSection ?? null
  if (view === 'trash' || view === 'downloads') return false
  if (isDownloadsFolder(context?.currentFolder ?? null)) return false
  const target = entry ?? context?.currentFolder ?? null
  if (!target || target.id === undefined || target.id === null) return !(view !== null && NO_UPLOAD_AT_ROOT.has(view))
  if (isDownloadsFolder(target)) return false
  return target.capabilities?.can_upload === true
}

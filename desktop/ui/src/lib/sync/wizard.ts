// The rules of the set-up wizard that do not need a page: how many steps
// there are, when the sync folder collides with the download folder, what a
// vault PIN must look like and which cloud folders the scope list shows.

export type SyncDecision = 'enable' | 'decline'
export type VaultChoice = 'setup' | 'skip'

export const PIN_LENGTH = 4
/** The scope list gets a filter field from this many top-level folders on. */
export const FILTER_FROM = 6

export interface WizardSteps {
  /** The scope step; absent when sync is declined. */
  scope: number | null
  vault: number
  total: number
}

export function wizardSteps(decision: SyncDecision): WizardSteps {
  return decision === 'enable' ? { scope: 3, vault: 4, total: 5 } : { scope: null, vault: 3, total: 4 }
}

const folderKey = (path: string | null | undefined) => (path ?? '').trim().replace(/[/\\]+$/, '')

/** The sync folder and the download folder are the same folder. */
export function foldersOverlap(syncRoot: string | null | undefined, downloadFolder: string | null | undefined): boolean {
  const a = folderKey(syncRoot)
  return a !== '' && a === folderKey(downloadFolder)
}

/** The catalogue key of what is wrong with a new PIN and its confirmation, or null. */
export function vaultPinError(pin: string, confirmation: string): string | null {
  if (pin.length !== PIN_LENGTH) return 'sync.wizard.vault_error_required'
  if (!/^[0-9]{4}$/.test(pin)) return 'sync.wizard.vault_error_numeric'
  if (pin !== confirmation) return 'sync.wizard.vault_error_mismatch'
  return null
}

export interface ScopeFolder {
  id?: string | number | null
  name?: string | null
}

export function filterScopeFolders<F extends ScopeFolder>(folders: readonly F[], filter: string): F[] {
  const needle = filter.trim().toLowerCase()
  return needle ? folders.filter((f) => (f.name ?? '').toLowerCase().includes(needle)) : [...folders]
}

/** Every top-level folder that has an id, as text. */
export const allFolderIds = (folders: readonly ScopeFolder[]): string[] =>
  folders.filter((f) => f.id !== null && f.id !== undefined && f.id !== '').map((f) => String(f.id))

/** The last component of a local path, ignoring trailing separators. */
export function lastPathSegment(path: string): string {
  const parts = path.replace(/[/\\]+$/, '').split(/[/\\]/)
  return parts[parts.length - 1] ?? ''
}

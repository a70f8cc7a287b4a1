// Several people may sign in on one machine, one after another. What each
// one set up (the sync folder and its record, the first-run marks) is kept
// under the account's id from the service, never under a name or an e-mail
// address, which the user can change.

import type { SafeStorage } from './storage'

/** Where the sync record was kept while the program knew one account only. */
export const MANIFEST_STORAGE_KEY = 'korvantis_sync_manifest_v1'
/** The account that the setup kept before the upgrade was given to. */
export const SETUP_OWNER_KEY = 'korvantis_setup_owner'

/** The account a user record belongs to, as the key of what is kept for it; null without one. */
export function accountOf(user: { id?: unknown } | null | undefined): string | null {
  const id = user?.id
  if (typeof id === 'number' && Number.isFinite(id)) return String(id)
  return typeof id === 'string' && id !== '' ? id : null
}

/**
 * Who the setup kept from before it was kept per account belongs to: the
 * account its sync record was bound to, else the first account that signs
 * in after the upgrade. Decided once and remembered, so that the sync record
 * and the first-run marks go to the same account whichever is read first.
 */
export function legacySetupOwner(storage: SafeStorage, signingIn: string): string {
  const decided = storage.getItem(SETUP_OWNER_KEY)
  if (decided) return decided
  let owner = signingIn
  try {
    const bound = (JSON.parse(storage.getItem(MANIFEST_STORAGE_KEY) ?? 'null') as { accountId?: unknown } | null)?.accountId
    if (typeof bound === 'string' && bound !== '') owner = bound
  } catch {
    // an unreadable record is nobody's
  }
  storage.setItem(SETUP_OWNER_KEY, owner)
  return owner
}

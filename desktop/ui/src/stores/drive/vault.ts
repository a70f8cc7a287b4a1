// The vault's operations of the drive store: its listing, unlock, set-up,
// lock, PIN change and the moves in and out. They work on the store's own
// state, handed in by the store; the store exposes them under its own name.

import type { Ref, ShallowRef } from 'vue'
import { api, ENDPOINTS } from '../../api/client'
import type { TreeNode } from '../../lib/drive/helpers'
import { wireId, type DriveFile, type DriveFolder, type Id } from '../../lib/drive/normalize'
import { describeError } from '../../lib/scrub'
import { serviceMessage } from '../../lib/serviceError'
import { failureText } from '../../lib/session'

export interface VaultState {
  currentSection: Ref<string>
  vaultUnlocked: Ref<boolean>
  vaultHasPin: Ref<boolean>
  vaultFolders: ShallowRef<DriveFolder[]>
  vaultFiles: ShallowRef<DriveFile[]>
  shownFolders: ShallowRef<DriveFolder[]>
  shownFiles: ShallowRef<DriveFile[]>
  driveFolders: ShallowRef<DriveFolder[]>
  driveFiles: ShallowRef<DriveFile[]>
}

export interface VaultHooks {
  normalize(data: unknown): { folders: DriveFolder[]; files: DriveFile[] }
  /** The next number of the vault's loads; an answer older than the newest changes nothing. */
  nextLoad(): number
  isLatestLoad(seq: number): boolean
  setLoading(on: boolean): void
  setLoaded(on: boolean): void
  clearGlobalLoading(): void
  show(folders: DriveFolder[], files: DriveFile[]): void
  removeIds(ids: readonly Id[], lists: ShallowRef<Array<{ id: Id }>>[]): void
  withoutProtected(ids: ReadonlyArray<Id | null | undefined>): Id[]
  fetchTree(vault?: boolean): Promise<TreeNode[]>
  afterMove(): void
  /** Opens My Drive once the vault it showed is closed. */
  openDrive(): Promise<void>
}

const present = (ids: ReadonlyArray<Id | null | undefined>) => ids.filter((id): id is Id => id !== null && id !== undefined && id !== '')

async function vaultCall(path: string, body: unknown, fallback: string): Promise<unknown> {
  try {
    return (await api.post(path, body)).data
  } catch (error) {
    throw new Error(failureText(error, fallback))
  }
}

export function vaultOperations(s: VaultState, h: VaultHooks) {
  /** Empties what the client holds of the vault; the service has it locked. */
  function forgetVault() {
    s.vaultUnlocked.value = false
    s.vaultFolders.value = []
    s.vaultFiles.value = []
    h.setLoaded(false)
  }

  async function fetchVaultEntries(showIndicator = true): Promise<void> {
    const seq = h.nextLoad()
    if (showIndicator) h.setLoading(true)
    try {
      const { data } = await api.get(ENDPOINTS.DRIVE.ENTRIES, { params: { view: 'vault' } })
      if (!h.isLatestLoad(seq) || !data) return
      const listing = h.normalize(data)
      s.vaultFolders.value = listing.folders.map((e) => ({ ...e, is_vault: true }))
      s.vaultFiles.value = listing.files.map((e) => ({ ...e, is_vault: true }))
      h.setLoaded(true)
      if (s.currentSection.value === 'vault') h.show(s.vaultFolders.value, s.vaultFiles.value)
      s.vaultUnlocked.value = true
    } catch (error) {
      if (!h.isLatestLoad(seq)) return
      const status = (error as { response?: { status?: number } })?.response?.status
      if (status === 403 || (serviceMessage(error) ?? '').toLowerCase().includes('locked')) {
        forgetVault()
        if (s.currentSection.value === 'vault') h.show([], [])
      } else console.error('Failed to fetch vault entries:', error instanceof Error ? error.message : String(error))
    } finally {
      h.setLoading(false)
      h.clearGlobalLoading()
    }
  }

  /** The answer of an unlock or a set-up: true opens the vault. */
  async function openedVault(data: unknown): Promise<boolean> {
    const d = (data ?? {}) as { unlocked?: unknown; success?: unknown }
    if (d.unlocked !== true && d.success !== true) return false
    s.vaultUnlocked.value = true
    s.vaultHasPin.value = true
    await fetchVaultEntries(false)
    return true
  }

  const unlockVault = async (pin: string) => openedVault(await vaultCall(ENDPOINTS.VAULT.UNLOCK, { pin }, 'Invalid Vault PIN'))
  const setupVault = async (pin: string) => openedVault(await vaultCall(ENDPOINTS.VAULT.SETUP, { pin }, 'Failed to setup Vault PIN'))

  /**
   * Locks the vault. When the service did not lock it, the session there is
   * still open: the vault stays shown as unlocked and the call raises the
   * service's message (empty when it gave none), instead of claiming a lock
   * that did not happen. A vault that was on screen gives way to My Drive,
   * listed as it is opened from the sidebar.
   */
  async function lockVault(): Promise<true> {
    try {
      await api.post(ENDPOINTS.VAULT.LOCK)
    } catch (error) {
      console.error('Failed to lock the vault:', describeError(error))
      throw new Error(serviceMessage(error) ?? '')
    }
    forgetVault()
    if (s.currentSection.value === 'vault') {
      h.show([], [])
      await h.openDrive()
    }
    return true
  }

  async function changeVaultPin(currentPin: string, newPin: string, confirmation: string): Promise<true> {
    await vaultCall(ENDPOINTS.VAULT.CHANGE_PIN, { current_pin: currentPin, new_pin: newPin, new_pin_confirmation: confirmation }, 'Failed to change Vault PIN')
    return true
  }

  async function moveToVault(ids: ReadonlyArray<Id | null | undefined>): Promise<boolean> {
    const left = h.withoutProtected(present(ids))
    if (left.length === 0) return false
    await vaultCall(ENDPOINTS.VAULT.MOVE_IN, { ids: left.map(wireId) }, 'Failed moving items to Vault')
    h.removeIds(left, [s.shownFolders, s.shownFiles, s.driveFolders, s.driveFiles])
    h.afterMove()
    return true
  }

  async function moveFromVault(ids: ReadonlyArray<Id | null | undefined>): Promise<boolean> {
    const left = present(ids)
    if (left.length === 0) return false
    await vaultCall(ENDPOINTS.VAULT.MOVE_OUT, { ids: left.map(wireId) }, 'Failed moving items out of Vault')
    if (s.currentSection.value === 'vault') {
      h.removeIds(left, [s.vaultFolders, s.vaultFiles])
      h.show(s.vaultFolders.value, s.vaultFiles.value)
    }
    h.afterMove()
    return true
  }

  return { forgetVault, fetchVaultEntries, unlockVault, setupVault, lockVault, changeVaultPin, moveToVault, moveFromVault }
}

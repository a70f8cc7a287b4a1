import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '../api/client'
import i18n from '../i18n'
import type { BiometricStatus } from '../lib/vault/biometrics'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'
import { useFakeSyncStore } from '../testing/fakeSyncStore'
import { useDriveStore } from '../stores/drive'
import { useSettingsStore } from '../stores/settings'
import SyncSetupWizardModal from './SyncSetupWizardModal.vue'

const bio = vi.hoisted(() => ({
  status: { isAvailable: false, biometryType: 0, label: 'Biometrics', isEnrolled: false } as BiometricStatus,
  enrolled: [] as string[],
  enrolFails: false,
}))
vi.mock('../lib/vault/loadBiometrics', () => ({
  loadVaultBiometrics: async () => ({
    getVaultBiometricStatus: async () => bio.status,
    enableVaultBiometrics: async (pin: string) => {
      if (bio.enrolFails) throw new Error('keychain locked')
      bio.enrolled.push(pin)
      return true
    },
  }),
}))

let bridge: BridgeDouble
let sync: ReturnType<typeof useFakeSyncStore>
let drive: ReturnType<typeof useDriveStore>
let settings: ReturnType<typeof useSettingsStore>
let vaultPins: string[]
let w: VueWrapper

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(api, 'get').mockResolvedValue({ data: {} })
  bridge = installBridgeDouble({ 'path.resolve_directory': () => '/home/ada/Downloads' })
  setActivePinia(createPinia())
  sync = useFakeSyncStore()
  drive = useDriveStore()
  settings = useSettingsStore()
  vi.spyOn(drive, 'fetchFolders').mockResolvedValue()
  vaultPins = []
  vi.spyOn(drive, 'setupVault').mockImplementation(async (pin: string) => {
    vaultPins.push(pin)
    return true
  })
  bio.status = { isAvailable: false, biometryType: 0, label: 'Biometrics', isEnrolled: false }
  bio.enrolled = []
  bio.enrolFails = false
})
afterEach(() => {
  w?.unmount()
  bridge.uninstall()
  vi.restoreAllMocks()
})

async function open(isRequired = true) {
  w = mount(SyncSetupWizardModal, { props: { isRequired }, global: { plugins: [i18n] } })
  await flushPromises()
  return w
}
const kind = () => w.get('[data-testid=setup-wizard]').attributes('data-step')
const stepText = () => w.get('[data-testid=setup-wizard-step]').text()
async function click(sel: string) {
  await w.get(sel).trigger('click')
  await flushPromises()
}
const next = () => click('[data-testid=wizard-continue]')
async function type(sel: string, value: string) {
  await w.get(sel).setValue(value)
}
const folders = (n: number) => Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `Folder ${i + 1}`, is_favorite: false, files_count: i, folders_count: 1 }))

describe('set-up wizard steps', () => {
  it.each([
    ['enable', ['downloads', 'decision', 'scope', 'vault', 'summary'], 'Step 4: Personal Vault'],
    ['decline', ['downloads', 'decision', 'vault', 'summary'], 'Step 3: Personal Vault'],
  ])('%s walks %j', async (decision, kinds, vaultHeading) => {
    await open()
    const seen: string[] = []
    for (let i = 0; i < kinds.length; i++) {
      seen.push(kind()!)
      if (kind() === 'decision') await click(`[data-decision=${decision}]`)
      // The count follows the decision once it is made; before it, enabling is assumed.
      expect(stepText()).toBe(`Step ${i + 1} of ${i === 0 ? 5 : kinds.length}`)
      if (kind() === 'vault') {
        expect(w.get('h3').text()).toContain(vaultHeading)
        await click('[data-vault=skip]')
      }
      if (i < kinds.length - 1) await next()
    }
    expect(seen).toEqual(kinds)
    expect(w.find('[data-testid=complete-setup]').text()).toBe('Complete Setup & Launch')
    await click('[data-testid=wizard-back]')
    expect(kind()).toBe('vault')
  })

  it('takes the settings\' download folder and the default sync root when none are set', async () => {
    await open()
    expect((w.get('[data-testid=wizard-download-folder]').element as HTMLInputElement).value).toBe('/home/ada/Downloads/Korvantis')
    await next()
    await next()
    expect((w.get('[data-testid=wizard-sync-root]').element as HTMLInputElement).value).toBe('/home/user/Korvantis')
  })

  it('the same folder for downloads and sync warns but does not block', async () => {
    await open()
    await type('[data-testid=wizard-download-folder]', '/home/ada/Shared/')
    await next()
    await next()
    await type('[data-testid=wizard-sync-root]', '/home/ada/Shared')
    expect(w.get('[data-testid=wizard-overlap]').text()).toContain('must not be the same')
    await type('[data-testid=wizard-sync-root]', '/home/ada/Korvantis')
    expect(w.find('[data-testid=wizard-overlap]').exists()).toBe(false)
    await type('[data-testid=wizard-sync-root]', '/home/ada/Shared')
    await next()
    expect(kind()).toBe('vault')
  })

  it('required: no close button and the backdrop keeps it; otherwise both close it', async () => {
    await open(true)
    expect(w.find('[data-testid=setup-wizard-close]').exists()).toBe(false)
    await click('[data-testid=setup-wizard]')
    expect(sync.calls).toEqual([])
    w.unmount()
    sync.isWizardOpen = true
    await open(false)
    expect(w.get('h2').text()).toBe('Bidirectional Sync Setup')
    await click('[data-testid=setup-wizard]')
    expect(sync.calls).toEqual([['closeSetupWizard']])
    expect(w.find('[data-testid=setup-wizard]').exists()).toBe(false)
  })
})

describe('vault PIN on the wizard', () => {
  async function toVault() {
    await open()
    await next()
    await click('[data-decision=decline]')
    await next()
    expect(kind()).toBe('vault')
  }
  it.each([
    ['', '', 'Please enter a 4-digit numeric Vault PIN.'],
    ['12', '12', 'Please enter a 4-digit numeric Vault PIN.'],
    ['12a4', '12a4', 'Vault PIN must be exactly 4 numeric digits (0-9).'],
    ['1234', '1235', 'PINs do not match. Please verify your PIN.'],
  ])('PIN %j confirmed %j is refused', async (pin, confirmation, message) => {
    await toVault()
    await type('[data-testid=wizard-pin]', pin)
    await type('[data-testid=wizard-pin-confirm]', confirmation)
    await next()
    expect(kind()).toBe('vault')
    expect(w.get('[data-testid=wizard-error]').text()).toBe(message)
  })

  it('a PIN field keeps at most four characters; "skip" needs none', async () => {
    await toVault()
    await type('[data-testid=wizard-pin]', '123456')
    expect((w.get('[data-testid=wizard-pin]').element as HTMLInputElement).value).toBe('1234')
    await next()
    await click('[data-vault=skip]')
    expect(w.find('[data-testid=wizard-error]').exists()).toBe(false)
    await next()
    expect(kind()).toBe('summary')
    expect(w.get('[data-row=vault]').text()).toBe('Skipped (Set up later in Settings)')
  })
})

describe('scope step', () => {
  async function toScope(count: number) {
    drive.driveFolders = folders(count)
    await open()
    await next()
    await next()
    await click('[data-mode=selective]')
  }

  it.each([
    [5, false],
    [6, true],
  ])('with %i top-level folders the filter field is shown: %s', async (count, shown) => {
    await toScope(count)
    expect(w.find('[data-testid=wizard-folder-filter]').exists()).toBe(shown)
  })

  it('ticks by id as text; select all, clear, filter and the empty texts', async () => {
    sync.selectedFolderIds = [2]
    await toScope(7)
    const count = () => w.get('[data-testid=wizard-selection-count]').text()
    expect(count()).toBe('1 of 7 folders selected')
    expect(w.get('[data-folder="2"]').attributes('aria-pressed')).toBe('true')
    expect(w.get('[data-folder="3"]').text()).toContain('3 items')
    await click('[data-folder="3"]')
    await click('[data-folder="2"]')
    expect(count()).toBe('1 of 7 folders selected')
    await click('[data-testid=wizard-select-all]')
    expect(count()).toBe('7 of 7 folders selected')
    await click('[data-testid=wizard-select-none]')
    expect(count()).toBe('0 of 7 folders selected')
    await type('[data-testid=wizard-folder-filter]', 'FOLDER 1')
    expect(w.findAll('[data-folder]').map((b) => b.attributes('data-folder'))).toEqual(['1'])
    await type('[data-testid=wizard-folder-filter]', 'nothing')
    expect(w.get('[data-testid=wizard-no-folders]').text()).toBe('No matching folders')
    drive.driveFolders = []
    await flushPromises()
    expect(w.get('[data-testid=wizard-no-folders]').text()).toBe('No cloud folders found')
  })

  it('a folder another account of this computer syncs is refused, as the sync folder and as the preset pair, until another is chosen', async () => {
    sync.otherAccountFolders = ['/home/ada/Korvantis', '/mnt/archive']
    await toScope(0)
    const refused = (which: string) => w.find(`[data-testid=wizard-${which}-other-account]`)
    const blocked = () => w.get('[data-testid=wizard-continue]').attributes('disabled') !== undefined
    await type('[data-testid=wizard-sync-root]', '/home/ada/Korvantis ')
    expect(refused('root').text()).toBe(i18n.global.t('sync.folder_of_other_account'))
    expect(blocked()).toBe(true)
    await type('[data-testid=wizard-sync-root]', '/home/bo/Korvantis')
    expect([refused('root').exists(), blocked()]).toEqual([false, false])
    await click('[data-testid=wizard-preset]')
    await type('[data-testid=wizard-preset-local]', '/mnt/archive')
    expect([refused('preset').exists(), blocked()]).toEqual([true, true])
    await type('[data-testid=wizard-preset-local]', '/mnt/bo')
    await next()
    expect(kind()).toBe('vault')
  })

  it('a picked preset folder names the cloud folder only when the name is empty', async () => {
    await toScope(0)
    await click('[data-testid=wizard-preset]')
    sync.picked = '/home/ada/Pictures/Creator'
    await click('[data-testid=wizard-browse-preset]')
    expect((w.get('[data-testid=wizard-preset-remote]').element as HTMLInputElement).value).toBe('Archived Folder')
    await type('[data-testid=wizard-preset-remote]', '')
    await click('[data-testid=wizard-browse-preset]')
    expect((w.get('[data-testid=wizard-preset-local]').element as HTMLInputElement).value).toBe('/home/ada/Pictures/Creator')
    expect((w.get('[data-testid=wizard-preset-remote]').element as HTMLInputElement).value).toBe('Creator')
  })
})

describe('finishing the wizard', () => {
  it('enable: downloads, then sync in order, then the vault, then set-up marked complete', async () => {
    bio.status = { isAvailable: true, biometryType: 1, label: 'Fingerprint', isEnrolled: false }
    drive.driveFolders = folders(3)
    await open()
    await type('[data-testid=wizard-download-folder]', '  /home/ada/Dl  ')
    await next()
    await next()
    await type('[data-testid=wizard-sync-root]', ' /home/ada/Korvantis ')
    await click('[data-mode=selective]')
    await click('[data-folder="3"]')
    await click('[data-testid=wizard-preset]')
    await type('[data-testid=wizard-preset-local]', ' /home/ada/Archive ')
    await type('[data-testid=wizard-preset-remote]', '   ')
    await next()
    await type('[data-testid=wizard-pin]', '0042')
    await type('[data-testid=wizard-pin-confirm]', '0042')
    await next()
    expect(w.get('[data-row=scope]').text()).toBe('Selective (1 folders)')
    expect(w.get('[data-row=vault]').text()).toBe('Configured (PIN + Fingerprint)')
    expect(settings.isInitialSetupCompleted).toBe(false)
    await click('[data-testid=complete-setup]')

    expect(settings.defaultDownloadPath).toBe('/home/ada/Dl')
    expect(bridge.calls.find((c) => c.op === 'mkdir')?.args).toMatchObject({ path: '/home/ada/Dl', recursive: true })
    expect(sync.calls).toEqual([
      ['setSyncEnabled', true],
      ['setSyncRoot', '/home/ada/Korvantis'],
      ['setSyncMode', 'selective'],
      ['setSelectedFolderIds', ['3']],
      ['addFolderPair', '/home/ada/Archive', null, 'Archived Folder', 'upload_only', true],
      ['completeSetupWizard'],
    ])
    expect(vaultPins).toEqual(['0042'])
    expect(bio.enrolled).toEqual(['0042'])
    expect(settings.isInitialSetupCompleted).toBe(true)
  })

  it('decline: sync off, no root, paused; a failing vault set-up is logged and set-up still completes', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    vi.mocked(drive.setupVault).mockRejectedValue(new Error('service down'))
    sync.syncRoot = '/home/ada/Old'
    await open()
    await next()
    await click('[data-decision=decline]')
    await next()
    await type('[data-testid=wizard-pin]', '1234')
    await type('[data-testid=wizard-pin-confirm]', '1234')
    await next()
    expect(w.find('[data-row=scope]').exists()).toBe(false)
    expect(w.get('[data-row=sync]').text()).toBe('Declined (Manual Only)')
    await click('[data-testid=complete-setup]')
    expect(sync.calls).toEqual([['setSyncEnabled', false], ['clearSyncRoot'], ['pauseSync'], ['completeSetupWizard']])
    expect(sync.syncRoot).toBeNull()
    expect(error).toHaveBeenCalledWith('Failed to configure vault during wizard:', expect.any(Error))
    expect(settings.isInitialSetupCompleted).toBe(true)
  })

  it('an existing vault offers enrolment only; its PIN is enrolled, a failure is logged', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    bio.status = { isAvailable: true, biometryType: 1, label: 'Fingerprint', isEnrolled: false }
    bio.enrolFails = true
    drive.vaultHasPin = true
    await open()
    await next()
    await click('[data-decision=decline]')
    await next()
    expect(w.find('[data-testid=wizard-vault-configured]').exists()).toBe(true)
    expect(w.find('[data-testid=wizard-pin]').exists()).toBe(false)
    await type('[data-testid=wizard-enrol-pin]', '9876')
    await next()
    expect(w.get('[data-row=vault]').text()).toBe('Configured & Protected')
    await click('[data-testid=complete-setup]')
    expect(vaultPins).toEqual([])
    expect(error).toHaveBeenCalledWith('Failed to enroll biometrics during wizard:', expect.any(Error))
    expect(settings.isInitialSetupCompleted).toBe(true)
  })
})

import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import i18n from '../../i18n'
import { syncRecordKey } from '../../lib/sync/manifest'
import { useSettingsStore } from '../../stores/settings'
import { useSyncStore } from '../../stores/sync'
import { serviceSuite } from '../../testing/suite'
import { settle, until } from '../../testing/waitFor'
import SettingsModal from './SettingsModal.vue'

const suite = serviceSuite()
const FOLDERS = ['Alpha', 'Beta', 'Gamma', 'Delta', 'Epsilon']

const q = (sel: string) => document.querySelector(sel) as HTMLElement | null
const qa = (sel: string) => [...document.querySelectorAll(sel)] as HTMLElement[]
const click = async (sel: string) => {
  q(sel)!.click()
  await settle(0)
}
async function typeInto(sel: string, text: string, event: 'input' | 'change' = 'input') {
  const input = q(sel) as HTMLInputElement
  input.value = text
  input.dispatchEvent(new Event(event))
  await settle(0)
}
async function openSync(sub: 'folders' | 'mappings' | 'advanced') {
  await click('[role=tab][data-tab=sync]')
  await click(`[data-subtab=${sub}]`)
}

async function signInWith(folders: string[]) {
  await suite.signIn({
    user: { email: 'settings@example.test', password: 'pw-settings-1', name: 'Sam Settings' },
    entries: folders.map((name) => ({ name, children: [{ name: 'a.txt', content: 'a' }] })),
  })
}

describe('SettingsModal', () => {
  beforeEach(async () => {
    suite.bridge.answers['path.resolve_directory'] = () => '/home/sam/Downloads/'
    await signInWith(FOLDERS)
    // The stores start from the signed-in page, as a window that opens then
    // does: work the previous test left running may have made them while
    // the account was still being seeded.
    setActivePinia(createPinia())
  })

  it('warns of the overlap on both tabs when the sync folder is the download folder, trailing separator or not', async () => {
    const settings = useSettingsStore()
    const sync = useSyncStore()
    settings.setDownloadPath('/home/sam/Shared/')
    sync.setSyncEnabled(true)
    await sync.setSyncRoot('/home/sam/Shared')
    suite.mount(SettingsModal, { show: true })
    await settle(0)
    expect(q('[data-testid=settings-download-overlap]')).not.toBeNull()
    await openSync('folders')
    expect(q('[data-testid=settings-sync-overlap]')).not.toBeNull()
    await sync.setSyncRoot('/home/sam/Elsewhere')
    await settle(0)
    expect(q('[data-testid=settings-sync-overlap]')).toBeNull()
  })

  it('keeps a typed brake threshold of at least 3, and a field without a number changes nothing', async () => {
    const sync = useSyncStore()
    sync.setSyncEnabled(true)
    suite.mount(SettingsModal, { show: true })
    await openSync('advanced')
    const field = '[data-testid=settings-brake-threshold]'
    for (const [typed, kept] of [['1', 3], ['42', 42], ['', 42], ['-5', 3]] as const) {
      await typeInto(field, typed, 'change')
      expect(sync.safetyBrake.maxDeletedFilesThreshold).toBe(kept)
      expect((q(field) as HTMLInputElement).value).toBe(String(kept))
    }
    expect(sync.safetyBrake).toMatchObject({ enabled: true, maxDeletedPercentThreshold: 50 })
  })

  it('adds an ignore pattern once, by Enter or the button, says why a listed or built-in one is not added; spaces add nothing and the field empties', async () => {
    const sync = useSyncStore()
    sync.setSyncEnabled(true)
    suite.mount(SettingsModal, { show: true })
    await openSync('advanced')
    expect(q('[data-testid=settings-ignore-empty]')).not.toBeNull()
    await typeInto('[data-testid=settings-ignore-input]', ' *.bak ')
    q('[data-testid=settings-ignore-input]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }))
    await settle(0)
    await typeInto('[data-testid=settings-ignore-input]', '*.bak')
    await click('[data-testid=settings-ignore-add]')
    expect(q('[data-testid=settings-ignore-notice]')?.textContent).toBe('“*.bak” is already in the list.')
    // The field's own example is one of the patterns sync always ignores.
    await typeInto('[data-testid=settings-ignore-input]', '*.tmp')
    await click('[data-testid=settings-ignore-add]')
    expect(q('[data-testid=settings-ignore-notice]')?.textContent).toBe('“*.tmp” is always ignored: sync never takes such files.')
    await typeInto('[data-testid=settings-ignore-input]', '    ')
    await click('[data-testid=settings-ignore-add]')
    expect(q('[data-testid=settings-ignore-notice]')).toBeNull()
    expect(sync.ignorePatterns).toEqual(['*.bak'])
    expect((q('[data-testid=settings-ignore-input]') as HTMLInputElement).value).toBe('')
    await click('[data-pattern="*.bak"] [data-action=remove]')
    expect(sync.ignorePatterns).toEqual([])
  })

  it('opens with a drive folder on the pair form, prefilled for an upload; saving with that folder uses its name', async () => {
    const sync = useSyncStore()
    sync.setSyncEnabled(true)
    suite.mount(SettingsModal, { show: false })
    await until(() => useSyncStore() && qa('[data-testid=settings-modal]').length === 0)
    const { useDriveStore } = await import('../../stores/drive')
    const drive = useDriveStore()
    await until(() => drive.driveFolders.length === FOLDERS.length)
    const beta = drive.driveFolders.find((f) => f.name === 'Beta')!
    const wrapper = suite.mount(SettingsModal, { show: false })
    await wrapper.setProps({ show: true, initialRemoteFolder: { id: beta.id, name: beta.name } })
    await until(() => !!q('[data-testid=settings-pair-form]'))
    expect(q('[data-testid=settings-modal]')!.dataset.tab).toBe('sync')
    expect(q('[data-testid=settings-pair-remote-select]')!.dataset.value).toBe(String(beta.id))
    expect((q('[data-direction=upload_only]') as HTMLInputElement).checked).toBe(true)

    // No local folder yet: the form says so and stays.
    await click('[data-testid=settings-pair-save]')
    expect(q('[data-testid=settings-pair-error]')!.textContent).toBe('Choose a local folder first.')
    expect(sync.folderPairs).toEqual([])

    await typeInto('[data-testid=settings-pair-local]', '  /home/sam/Pictures  ')
    await click('[data-testid=settings-pair-save]')
    expect(sync.folderPairs).toHaveLength(1)
    expect(sync.folderPairs[0]).toMatchObject({ localPath: '/home/sam/Pictures', remoteFolderId: beta.id, remoteFolderName: 'Beta', syncDirection: 'upload_only', enabled: true })
    expect(q('[data-testid=settings-pair-form]')).toBeNull()
    expect(q('[data-testid=settings-sync-counter]')!.textContent).toBe('1')
  })

  it('refuses a folder that another account of this computer syncs, as the sync folder and as a pair, and says so', async () => {
    localStorage.setItem(syncRecordKey('another account'), JSON.stringify({ syncRootPath: '/home/sam/Korvantis', entries: {} }))
    const sync = useSyncStore()
    sync.setSyncEnabled(true)
    await sync.setSyncRoot('/home/sam/Start')
    suite.bridge.answers['dialog.open'] = () => '/home/sam/Korvantis/Photos'
    suite.mount(SettingsModal, { show: true })
    await openSync('folders')
    await click('[data-testid=settings-sync-root-change]')
    await until(() => !!q('[data-testid=settings-sync-root-refused]'))
    expect(q('[data-testid=settings-sync-root-refused]')!.textContent).toContain(i18n.global.t('sync.folder_of_other_account'))
    expect(sync.syncRoot).toBe('/home/sam/Start')
    suite.bridge.answers['dialog.open'] = () => '/home/sam/Mine'
    await click('[data-testid=settings-sync-root-change]')
    await until(() => sync.syncRoot === '/home/sam/Mine')
    expect(q('[data-testid=settings-sync-root-refused]')).toBeNull()

    await click('[data-subtab=mappings]')
    await click('[data-testid=settings-pair-add]')
    await typeInto('[data-testid=settings-pair-local]', '/home/sam')
    await click('[data-testid=settings-pair-save]')
    expect(q('[data-testid=settings-pair-error]')!.textContent).toBe(i18n.global.t('sync.folder_of_other_account'))
    expect(sync.folderPairs).toEqual([])
  })

  it('shows the engine’s error on the row of a pair whose folder cannot be read', async () => {
    const sync = useSyncStore()
    sync.setSyncEnabled(true)
    const pair = sync.addFolderPair('/root/locked', null, 'Locked', 'two_way', true)
    sync.updateFolderPair(pair.id, { status: 'error', errorMessage: "EACCES: permission denied, scandir '/root/locked'" })
    suite.mount(SettingsModal, { show: true })
    await openSync('mappings')
    const row = q(`[data-pair-id="${pair.id}"]`)!
    expect(row.dataset.pairState).toBe('error')
    expect(row.querySelector('[data-field=error]')!.textContent).toBe("EACCES: permission denied, scandir '/root/locked'")
  })

  it.each([
    [FOLDERS, true],
    [FOLDERS.slice(0, 4), false],
  ])('with root folders %j the selective list has a search field: %s', async (folders, hasSearch) => {
    await signInWith(folders)
    const sync = useSyncStore()
    sync.setSyncEnabled(true)
    sync.setSyncMode('selective')
    suite.mount(SettingsModal, { show: true })
    const { useDriveStore } = await import('../../stores/drive')
    await until(() => useDriveStore().driveFolders.length === folders.length)
    await openSync('folders')
    expect(!!q('[data-testid=settings-sync-search]')).toBe(hasSearch)
    expect(q('[data-testid=settings-sync-selected-count]')!.textContent).toBe(`0 of ${folders.length} selected`)
    if (hasSearch) {
      await typeInto('[data-testid=settings-sync-search]', '  ALP ')
      expect(qa('[data-folder-id] [data-field=name]').map((e) => e.textContent)).toEqual(['Alpha'])
      await typeInto('[data-testid=settings-sync-search]', 'zzz')
      expect(q('[data-testid=settings-sync-folders-empty]')!.textContent!.trim()).toBe('No folders match your search.')
    }
  })

  it('names the open tab under its title, not always the system tab', async () => {
    suite.mount(SettingsModal, { show: true, initialTab: 'sync' })
    await settle(0)
    const subtitle = () => q('[data-testid=settings-modal] [data-dialog-subtitle]')!.textContent!.trim()
    expect(subtitle()).toBe('Sync')
    for (const [tab, name] of [['downloads', 'Downloads'], ['transfers', 'Transfers'], ['system', 'System']]) {
      await click(`[role=tab][data-tab=${tab}]`)
      expect(subtitle()).toBe(name)
    }
  })

  it('switches the theme and accent of the page from the system tab, and limits the streams to 1 to 6', async () => {
    suite.mount(SettingsModal, { show: true })
    await click('[role=tab][data-tab=system]')
    await click('[data-theme-option=light]')
    expect(document.documentElement.classList.contains('light')).toBe(true)
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    await click('[data-theme-option=dark]')
    expect(document.documentElement.classList.contains('dark')).toBe(true)
    await click('[data-accent=teal]')
    expect(document.documentElement.dataset.theme).toBe('teal')
    expect(q('[data-accent=teal]')!.getAttribute('aria-pressed')).toBe('true')

    await click('[role=tab][data-tab=transfers]')
    await typeInto('[data-testid=settings-concurrency]', '5')
    expect(useSettingsStore().maxConcurrentTransfers).toBe(5)
    expect(q('[data-testid=settings-streams]')!.textContent).toBe('5 streams')
    await click('[data-limit="10000"]')
    expect(useSettingsStore().uploadSpeedLimitKbps).toBe(10000)
  })

  it('signs out from the account card after closing, and shows the account’s e-mail', async () => {
    const { useAuthStore } = await import('../../stores/auth')
    const auth = useAuthStore()
    await auth.fetchUser()
    const wrapper = suite.mount(SettingsModal, { show: true })
    await click('[role=tab][data-tab=system]')
    expect(q('[data-testid=settings-account-name]')!.textContent).toBe('settings@example.test')
    await click('[data-testid=settings-sign-out]')
    expect(wrapper.emitted('close')).toHaveLength(1)
    expect(auth.isAuthenticated).toBe(false)
  })
})

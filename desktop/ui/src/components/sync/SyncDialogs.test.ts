import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, type Component } from 'vue'
import i18n from '../../i18n'
import { registerSettingsOpener } from '../../composables/settingsWindow'
import { useFakeSyncStore } from '../../testing/fakeSyncStore'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import SyncActivityModal from './SyncActivityModal.vue'
import SyncConflictsModal from './SyncConflictsModal.vue'
import SyncSafetyBrakeModal from './SyncSafetyBrakeModal.vue'
import SyncStatusPill from './SyncStatusPill.vue'
import SyncViews from './SyncViews.vue'
import { openSyncSettings, syncDialogs } from './syncDialogs'

let bridge: BridgeDouble
let store: ReturnType<typeof useFakeSyncStore>
beforeEach(() => {
  setActivePinia(createPinia())
  store = useFakeSyncStore()
  bridge = installBridgeDouble()
})
afterEach(() => {
  bridge.uninstall()
  vi.restoreAllMocks()
})

const show = (c: Component, props: Record<string, unknown> = {}) => mount(c, { props, global: { plugins: [i18n] } })
const conflict = (id: string, extra: object = {}) => ({ id, relativePath: id.replace('conflict-', ''), remoteSize: 2048, remoteUpdatedAt: '', localSize: 10, localMtime: 0, ...extra })
const actions = () => store.calls.map((c) => c[0])

describe('safety brake', () => {
  const alert = { id: 'safety-alert-1', count: 12, deletedPaths: ['Photos/a.jpg', 'Photos/b.jpg'], targetRoot: '/home/ada/Korvantis' }

  it('shows only while an alert is set, with the count, the root and one line per missing path', async () => {
    const w = show(SyncSafetyBrakeModal)
    expect(w.find('[data-testid=safety-brake]').exists()).toBe(false)
    store.massDeletionAlert = alert
    await nextTick()
    expect(w.get('[data-testid=safety-brake-removed]').text()).toBe('12 files were removed from your local folder: /home/ada/Korvantis')
    expect(w.get('[data-testid=safety-brake-list-title]').text()).toBe('Missing Local Files (2)')
    expect(w.findAll('[data-testid=safety-brake-paths] li').map((li) => li.text())).toEqual(alert.deletedPaths)
    expect(w.get('[data-testid=safety-brake-explanation]').text()).toBe(
      'If you unmounted an external disk, choose Keep Cloud Files to prevent deleting your cloud backups. If you intentionally deleted these files, choose Delete on Cloud.',
    )
    // No way out but a choice: no close button, and a click beside it does nothing.
    expect(w.findAll('button').map((b) => b.attributes('data-testid'))).toEqual(['safety-brake-delete', 'safety-brake-keep'])
  })

  it.each([
    ['safety-brake-keep', 'cancelMassDeletion'],
    ['safety-brake-delete', 'confirmMassDeletion'],
  ])('%s answers the alert by its id', async (button, action) => {
    store.massDeletionAlert = { ...alert, count: 1, deletedPaths: ['x'] }
    const w = show(SyncSafetyBrakeModal)
    await nextTick()
    expect(w.get('[data-testid=safety-brake-removed]').text()).toContain('1 file was removed')
    await w.get(`[data-testid=${button}]`).trigger('click')
    await flushPromises()
    expect(store.calls).toEqual([[action, 'safety-alert-1']])
    expect(w.find('[data-testid=safety-brake]').exists()).toBe(false)
  })
})

describe('sync activity', () => {
  it('idle: the totals, "up to date", and the folder opened through the shell', async () => {
    store.syncRoot = '/home/ada/Korvantis'
    store.stats = { ...store.stats, totalSyncedFiles: 42, totalSyncedFolders: 5, totalSyncedBytes: 3 * 1024 * 1024 }
    const w = show(SyncActivityModal, { isOpen: true })
    expect(w.findAll('[data-figure]').map((d) => d.text())).toEqual(['42', '5', '3 MB'])
    expect(w.find('[data-testid=sync-activity-idle]').text()).toContain('Everything is up to date')
    expect(w.find('[data-testid=sync-activity-conflicts]').exists()).toBe(false)
    await w.get('[data-testid=sync-activity-open-folder]').trigger('click')
    expect(bridge.calls.find((c) => c.cmd === 'show_in_folder')?.args).toEqual({ path: '/home/ada/Korvantis' })
  })

  it.each<[string, (s: typeof store) => void, string, string]>([
    ['paused', (s) => (s.stats = { ...s.stats, isPaused: true }), 'Sync Paused', 'Changes on this computer and in the cloud wait until you resume.'],
    ['off', (s) => (s.syncEnabled = false), 'Sync Disabled', 'Changes are not synced while sync is off. Turn it on in Settings → Sync.'],
    ['off and paused', (s) => ((s.syncEnabled = false), (s.stats = { ...s.stats, isPaused: true })), 'Sync Disabled', 'Changes are not synced'],
  ])('idle while %s: says so, never "up to date"', (_, arrange, title, detail) => {
    arrange(store)
    const w = show(SyncActivityModal, { isOpen: true })
    const idle = w.get('[data-testid=sync-activity-idle]')
    expect(idle.text()).toContain(title)
    expect(idle.text()).toContain(detail)
    expect(idle.text()).not.toContain('Everything is up to date')
  })

  it('held back: each path with its reason, and never "up to date" while anything is held', () => {
    store.folderPairs = [{ id: 'pair-1', localPath: '/home/ada/Work' }]
    store.attention = [
      { tree: 'root', path: 'Notes/Report.txt', kind: 'nameClash' },
      { tree: 'root', path: 'big.iso', kind: 'transferFailed', detail: 'Request failed with status 507' },
      { tree: 'pair-1', path: '', kind: 'passSkipped', detail: 'rootMissing' },
      { tree: 'root', path: 'Drafts /draft.txt ', kind: 'nameRefused', detail: 'local' },
    ]
    store.stats = { ...store.stats, attentionCount: 4 }
    const w = show(SyncActivityModal, { isOpen: true })
    expect(w.find('[data-testid=sync-activity-idle]').exists()).toBe(false)
    const rows = w.findAll('[data-testid=sync-attention-item]').map((r) => r.text())
    expect(rows[0]).toContain('Notes/Report.txt')
    expect(rows[0]).toContain('differs only in case')
    expect(rows[1]).toContain('The transfer failed: Request failed with status 507')
    expect(rows[2]).toContain('/home/ada/Work')
    expect(rows[2]).toContain('marker is missing')
    // A blank at the end of a name, the very reason it is held, can be seen.
    expect(rows[3]).toContain('Drafts\u2423/draft.txt\u2423')
    const pill = show(SyncStatusPill)
    expect(pill.get('[data-testid=sync-pill-label]').text()).toBe('4 items need attention')
  })

  it('busy: a row per task, the speed, conflicts banner, and sync-now disabled', async () => {
    store.stats = { ...store.stats, isSyncing: true, pendingCount: 2, currentSpeed: '1.5 MB/s' }
    store.activeTasks = [
      { id: 'sync-up-1', relativePath: 'Docs/report.pdf', direction: 'upload', progress: 42.4, status: 'syncing' },
      { id: 'sync-down-1', relativePath: 'Photos/a.jpg', direction: 'download', progress: 100, status: 'completed' },
    ]
    store.conflicts = [conflict('conflict-a.txt'), conflict('conflict-b.txt')]
    const w = show(SyncActivityModal, { isOpen: true })
    expect(w.findAll('[data-task]').map((r) => r.text())).toEqual(['Docs/report.pdf42%', 'Photos/a.jpg100%'])
    expect(w.get('[data-testid=sync-activity-speed]').text()).toBe('1.5 MB/s')
    expect(w.get('[data-testid=sync-activity-conflicts]').text()).toContain('2 file conflicts detected')
    expect(w.get('[data-testid=sync-activity-sync-now]').attributes('disabled')).toBeDefined()
    await w.get('[data-testid=sync-activity-review]').trigger('click')
    expect(w.emitted('openConflicts')).toHaveLength(1)
    // No sync folder: no button that would open nothing.
    expect(w.find('[data-testid=sync-activity-open-folder]').exists()).toBe(false)
  })

  it('pause reads resume while paused; the settings button exists only with a settings window', async () => {
    store.stats = { ...store.stats, isPaused: true }
    store.syncRoot = '/home/user/Korvantis'
    const w = show(SyncActivityModal, { isOpen: true })
    expect(w.get('[data-testid=sync-activity-pause]').text()).toBe('Resume')
    await w.get('[data-testid=sync-activity-pause]').trigger('click')
    store.stats = { ...store.stats, isPaused: false }
    await nextTick()
    await w.get('[data-testid=sync-activity-sync-now]').trigger('click')
    expect(actions()).toEqual(['togglePauseResume', 'triggerSyncNow'])
    expect(w.find('[data-testid=sync-activity-settings]').exists()).toBe(false)
    const unregister = registerSettingsOpener(() => {})
    await nextTick()
    await w.get('[data-testid=sync-activity-settings]').trigger('click')
    expect(w.emitted('openSettings')).toHaveLength(1)
    unregister()
    await w.get('[data-testid=sync-activity]').trigger('click')
    expect(w.emitted('close')).toHaveLength(1)
  })
})

describe('sync now where no pass would start', () => {
  it.each<[string, (s: typeof store) => void, string]>([
    ['sync off', (s) => void (s.syncEnabled = false), 'Sync is off. Turn it on in Settings → Sync to sync now.'],
    ['paused', (s) => void (s.stats = { ...s.stats, isPaused: true }), 'Sync is paused. Resume it to sync now.'],
    ['no folder', (s) => void (s.syncRoot = null), 'No sync folder is chosen yet. Choose one in Settings → Sync.'],
  ])('%s: says why instead of starting nothing, until that is mended', async (_, arrange, text) => {
    store.syncRoot = '/home/user/Korvantis'
    arrange(store)
    const w = show(SyncActivityModal, { isOpen: true })
    await w.get('[data-testid=sync-activity-sync-now]').trigger('click')
    expect(w.get('[data-testid=sync-activity-notice]').text()).toBe(text)
    expect(actions()).toEqual([])
    store.syncEnabled = true
    store.stats = { ...store.stats, isPaused: false }
    store.syncRoot = '/home/user/Korvantis'
    await nextTick()
    expect(w.find('[data-testid=sync-activity-notice]').exists()).toBe(false)
    await w.get('[data-testid=sync-activity-sync-now]').trigger('click')
    expect(actions()).toEqual(['triggerSyncNow'])
  })
})

describe('sync conflicts', () => {
  it('with none: the empty state and no bulk bar', () => {
    const w = show(SyncConflictsModal, { isOpen: true })
    expect(w.get('[data-testid=sync-conflicts-empty]').text()).toContain('No active file conflicts')
    expect(w.find('[data-testid=sync-conflicts-bulk]').exists()).toBe(false)
  })

  it('one conflict: both sides shown; resolving the last one closes the dialog', async () => {
    store.conflicts = [conflict('conflict-notes.txt', { localMtime: Date.now() - 5 * 60_000 })]
    const w = show(SyncConflictsModal, { isOpen: true })
    expect(w.find('[data-testid=sync-conflicts-bulk]').exists()).toBe(false)
    expect(w.get('[data-side=local]').text()).toBe('10 B · 5m ago')
    expect(w.get('[data-side=cloud]').text()).toBe('2 KB')
    const both = w.get('[data-choice=both]')
    await both.trigger('click')
    // Busy while it resolves: a second click is not a second resolution.
    expect(w.findAll('[data-conflict] button').every((b) => b.attributes('disabled') !== undefined)).toBe(true)
    await both.trigger('click')
    await flushPromises()
    expect(store.calls).toEqual([['resolveConflict', 'conflict-notes.txt', 'both']])
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('bulk resolves a snapshot in list order, survives a failure, and stays open while one is left', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    store.conflicts = [conflict('conflict-a'), conflict('conflict-b'), conflict('conflict-c')]
    store.failing = ['conflict-b']
    const w = show(SyncConflictsModal, { isOpen: true })
    expect(w.get('[data-testid=sync-conflicts-bulk]').text()).toContain('Bulk Resolve (3 files):')
    await w.get('[data-bulk=cloud]').trigger('click')
    await flushPromises()
    expect(store.calls).toEqual([
      ['resolveConflict', 'conflict-a', 'cloud'],
      ['resolveConflict', 'conflict-b', 'cloud'],
      ['resolveConflict', 'conflict-c', 'cloud'],
    ])
    expect(w.findAll('[data-conflict]').map((c) => c.attributes('data-conflict'))).toEqual(['conflict-b'])
    // The busy marks are cleared even though one failed.
    expect(w.get('[data-choice=local]').attributes('disabled')).toBeUndefined()
    expect(w.emitted('close')).toBeUndefined()
  })
})

describe('sync pill', () => {
  it.each<[string, (s: typeof store) => void, string, string]>([
    ['up to date, with the last full sync', (s) => void (s.lastFullSyncAt = Date.now() - 2 * 3_600_000), 'Up to date', 'Last synced 2h ago'],
    ['syncing with a speed', (s) => void (s.stats = { ...s.stats, isSyncing: true, pendingCount: 3, currentSpeed: '800 KB/s' }), 'Syncing (3 items)', '800 KB/s'],
    ['syncing without a speed yet', (s) => void (s.stats = { ...s.stats, isSyncing: true, pendingCount: 1 }), 'Syncing (1 items)', ''],
    ['conflicts, no last-synced line', (s) => { s.conflicts = [conflict('conflict-x')]; s.lastFullSyncAt = Date.now() }, '1 Conflict', ''],
    ['paused', (s) => void (s.stats = { ...s.stats, isPaused: true }), 'Sync Paused', ''],
  ])('%s', (_, arrange, label, detail) => {
    arrange(store)
    const w = show(SyncStatusPill)
    expect(w.get('[data-testid=sync-pill-label]').text()).toBe(label)
    // The detail line is there in every state (blank when empty): the pill keeps its height.
    expect(w.get('[data-testid=sync-pill-detail]').text()).toBe(detail)
  })

  it('opens the conflicts when there are any, else the activity; its buttons act on the store', async () => {
    store.syncRoot = '/home/user/Korvantis'
    const w = show(SyncStatusPill)
    await w.get('[data-testid=sync-pill-open]').trigger('click')
    store.conflicts = [conflict('conflict-x')]
    await nextTick()
    await w.get('[data-testid=sync-pill-open]').trigger('click')
    expect(w.emitted('openSyncActivity')).toHaveLength(1)
    expect(w.emitted('openConflicts')).toHaveLength(1)
    await w.get('[data-testid=sync-pill-pause]').trigger('click')
    await w.get('[data-testid=sync-pill-sync-now]').trigger('click')
    expect(actions()).toEqual(['togglePauseResume', 'triggerSyncNow'])
  })

  it('collapsed: the label in the tool tip; without a settings window the click opens the activity', async () => {
    const w = show(SyncStatusPill, { isCollapsed: true })
    const button = w.get('[data-testid=sync-pill-collapsed]')
    expect(button.attributes('title')).toBe('Two-Way Sync (Up to date)')
    await button.trigger('click')
    expect(w.emitted('openSyncActivity')).toHaveLength(1)
    const unregister = registerSettingsOpener(() => {})
    await button.trigger('click')
    expect(w.emitted('openSyncSettings')).toHaveLength(1)
    unregister()
  })
})

describe('opening sync settings', () => {
  it('opens the settings on the sync tab when there is a settings window, else the activity', async () => {
    const w = show(SyncViews)
    openSyncSettings()
    await nextTick()
    expect(w.find('[data-testid=sync-activity]').exists()).toBe(true)
    await w.get('[data-testid=sync-activity] [data-dialog-close]').trigger('click')
    expect(syncDialogs.activity).toBe(false)

    const tabs: unknown[] = []
    const unregister = registerSettingsOpener((tab) => tabs.push(tab))
    openSyncSettings()
    await nextTick()
    expect(tabs).toEqual(['sync'])
    expect(w.find('[data-testid=sync-activity]').exists()).toBe(false)
    unregister()
  })
})

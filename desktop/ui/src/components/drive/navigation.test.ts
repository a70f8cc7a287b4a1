import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '../../api/client'
import i18n from '../../i18n'
import { useDriveStore } from '../../stores/drive'
import { installBridgeDouble } from '../../testing/bridgeDouble'
import DriveBreadcrumbs from './DriveBreadcrumbs.vue'
import DriveFolderTree from './DriveFolderTree.vue'
import DriveHeader from './DriveHeader.vue'
import DriveSidebar from './DriveSidebar.vue'
import MoveToFolderModal from './MoveToFolderModal.vue'

beforeEach(() => {
  localStorage.clear()
  installBridgeDouble()
  setActivePinia(createPinia())
  // No service: requests fail at once; the tests set what the views read.
  vi.spyOn(api, 'get').mockRejectedValue(new Error('offline'))
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.restoreAllMocks()
  document.body.innerHTML = ''
})

const global = { plugins: [i18n] }

describe('sidebar sections', () => {
  it.each([
    ['the open section from the transfer view only returns to the drive', 'transfers', 'trash', 'trash', { views: ['drive'], section: 'trash', vaultModal: 0 }],
    ['another section from the transfer view opens it', 'transfers', 'drive', 'trash', { views: ['drive'], section: 'trash', vaultModal: 0 }],
    ['the locked vault opens its section and the unlock dialog at once', 'drive', 'drive', 'vault', { views: ['drive'], section: 'vault', vaultModal: 1 }],
  ])('%s', async (_, activeView, from, chosen, want) => {
    const drive = useDriveStore()
    const setSection = vi.spyOn(drive, 'setSection')
    drive.currentSection = from as never
    const sidebar = mount(DriveSidebar, { props: { isCollapsed: false, isRefreshing: false, activeView }, global })
    setSection.mockClear()
    await sidebar.get(`[data-section="${chosen}"]`).trigger('click')
    await flushPromises()
    expect(sidebar.emitted('update:activeView')?.map((e) => e[0])).toEqual(want.views)
    expect(sidebar.emitted('openVaultModal')?.length ?? 0).toBe(want.vaultModal)
    expect(drive.currentSection).toBe(want.section)
    if (activeView === 'transfers' && from === chosen) expect(setSection).not.toHaveBeenCalled()
  })

  it('switches between the drive and the transfers, counting the active uploads and downloads', async () => {
    const { useUploaderStore } = await import('../../stores/uploader')
    const queue = useUploaderStore()
    const item = (id: string, direction: 'upload' | 'download', status: string) => ({ id, name: id, size: 1, progress: 0, direction, status }) as never
    queue.queue = [item('u1', 'upload', 'transferring'), item('d1', 'download', 'queued'), item('u2', 'upload', 'completed')]
    const sidebar = mount(DriveSidebar, { props: { isCollapsed: false, isRefreshing: false, activeView: 'drive' }, global })
    const button = sidebar.get('[data-testid=sidebar-transfers]')
    expect(button.attributes('title')).toBe('Transfers & Activity (2 active)')
    expect(button.get('[data-count=transfers]').text()).toBe('2')
    await button.trigger('click')
    await sidebar.setProps({ activeView: 'transfers' })
    await sidebar.get('[data-testid=sidebar-transfers]').trigger('click')
    expect(sidebar.emitted('update:activeView')?.map((e) => e[0])).toEqual(['transfers', 'drive'])
    queue.queue = [item('u2', 'upload', 'completed')]
    await flushPromises()
    expect(sidebar.get('[data-testid=sidebar-transfers]').attributes('title')).toBe('Transfers & Activity')
    expect(sidebar.find('[data-count=transfers]').exists()).toBe(false)
  })

  it('shows a limit of 0 as 100 GiB and warns from 80 %', async () => {
    const { useAuthStore } = await import('../../stores/auth')
    const auth = useAuthStore()
    auth.user = { id: 1, name: 'A', email: 'a@x.test', used_storage: 0, storage_limit: 0 } as never
    const sidebar = mount(DriveSidebar, { props: { isCollapsed: false, isRefreshing: false, activeView: 'drive' }, global })
    expect(sidebar.get('[data-testid=storage-meter-text]').text()).toBe('0 B / 100 GB')
    auth.user = { ...(auth.user as object), used_storage: 81, storage_limit: 100 } as never
    await flushPromises()
    expect(sidebar.get('[data-testid=storage-meter]').attributes('data-tone')).toBe('warning')
  })
})

describe('header', () => {
  const base = { currentFolderName: 'My Drive', isTrashMode: false, selectedCount: 0, viewMode: 'grid', sortBy: 'name', sortDirection: 'asc', canUpload: true, canCreateFolder: true }
  const shown = (w: ReturnType<typeof mount>) => ['upload-files', 'upload-folder', 'new-folder', 'batch-restore', 'empty-trash', 'sort-by', 'view-grid', 'open-downloads-folder', 'clear-completed'].filter((id) => w.find(`[data-testid=${id}]`).exists())
  it.each([
    ['the drive', { currentSection: 'drive' }, ['upload-files', 'upload-folder', 'new-folder', 'sort-by', 'view-grid']],
    ['a folder the user may not upload into', { currentSection: 'drive', canUpload: false }, ['new-folder', 'sort-by', 'view-grid']],
    ['the Trash', { currentSection: 'trash', isTrashMode: true }, ['batch-restore', 'empty-trash', 'sort-by', 'view-grid']],
    ['the transfers, nothing completed', { currentSection: 'drive', isTransfersMode: true, completedCount: 0 }, ['upload-files', 'upload-folder', 'new-folder', 'open-downloads-folder']],
    ['the transfers over the Trash, two completed', { currentSection: 'trash', isTrashMode: true, isTransfersMode: true, completedCount: 2 }, ['upload-files', 'upload-folder', 'new-folder', 'open-downloads-folder', 'clear-completed']],
  ])('over %s', (_, over, controls) => {
    expect(shown(mount(DriveHeader, { props: { ...base, ...over } as never, global }))).toEqual(controls)
  })

  it('reports the transfer view’s own actions', async () => {
    const header = mount(DriveHeader, { props: { ...base, currentSection: 'drive', isTransfersMode: true, completedCount: 1 } as never, global })
    await header.get('[data-testid=open-downloads-folder]').trigger('click')
    await header.get('[data-testid=clear-completed]').trigger('click')
    await header.get('[data-testid=upload-folder]').trigger('click')
    expect([header.emitted('openDownloadsFolder')?.length, header.emitted('clearCompleted')?.length, header.emitted('uploadFolder')?.length]).toEqual([1, 1, 1])
  })

  it('shows the actions as icons while their names do not fit, and names them again once there is room', async () => {
    // The page has no layout here: the actions' box reports the sizes a window would give it.
    const resized: Array<() => void> = []
    vi.stubGlobal('ResizeObserver', class { constructor(cb: () => void) { resized.push(cb) } observe() {} disconnect() {} })
    const room = { content: 560, width: 840 }
    const header = mount(DriveHeader, { props: { ...base, currentSection: 'drive' } as never, global, attachTo: document.body })
    await flushPromises()
    const box = header.get('[data-tour=desktop-actions]').element as HTMLElement
    Object.defineProperty(box, 'clientWidth', { get: () => room.width })
    Object.defineProperty(box, 'scrollWidth', { get: () => (box.dataset.compact ? 120 : room.content) })
    const names = () => header.findAll('[data-tour=desktop-actions] button > span').map((s) => s.classes('sr-only'))
    const resize = async (width: number) => {
      room.width = width
      resized.forEach((cb) => cb())
      await flushPromises()
    }
    await resize(840)
    expect(names()).toEqual([false, false, false, false])
    await resize(500)
    expect(names()).toEqual([true, true, true, true])
    expect(header.get('[data-testid=new-folder]').attributes('title')).toBe('New Folder')
    await resize(559)
    expect(names()).toEqual([true, true, true, true])
    await resize(560)
    expect(names()).toEqual([false, false, false, false])
    header.unmount()
    vi.unstubAllGlobals()
  })
})

describe('folder tree', () => {
  const tree = { id: null, name: 'My Drive', children: [{ id: 5, name: 'Docs', children: [] }] }
  const data = (over: Partial<DataTransfer>) => ({ types: [] as string[], getData: () => '', files: [] as File[], dropEffect: 'none', ...over }) as unknown as DataTransfer
  const drag = async (row: ReturnType<ReturnType<typeof mount>['get']>, type: string, dataTransfer: DataTransfer) => {
    const e = new Event(type, { bubbles: true, cancelable: true })
    Object.defineProperty(e, 'dataTransfer', { value: dataTransfer })
    row.element.dispatchEvent(e)
    await flushPromises()
  }

  it('uploads files dropped from outside into the row’s folder, moves dragged entries, and downloads a folder from its row', async () => {
    const { useUploaderStore } = await import('../../stores/uploader')
    const queue = useUploaderStore()
    const addFiles = vi.spyOn(queue, 'addFiles').mockResolvedValue()
    const downloadFolder = vi.spyOn(queue, 'downloadFolder').mockResolvedValue()
    const moveEntries = vi.spyOn(useDriveStore(), 'moveEntries').mockResolvedValue(true as never)
    const w = mount(DriveFolderTree, { props: { folder: tree as never }, global })
    const docs = w.get('[data-drive-folder-id="5"]')
    const file = new File(['x'], 'photo.jpg')
    await drag(docs, 'dragover', data({ types: ['Files'] }))
    expect(docs.text()).toContain('Move')
    await drag(docs, 'drop', data({ types: ['Files'], files: [file] as never }))
    await drag(w.get('[data-drive-folder-id="root"]'), 'drop', data({ types: ['Files'], files: [file] as never }))
    expect(addFiles.mock.calls.map(([files, target]) => [[...(files as File[])].map((f) => f.name), target])).toEqual([
      [['photo.jpg'], { id: 5, name: 'Docs' }],
      [['photo.jpg'], { id: null, name: undefined }],
    ])
    const ours = JSON.stringify({ type: 'drive-entries', ids: [7, 5] })
    await drag(docs, 'drop', data({ types: ['application/json'], getData: (t: string) => (t === 'application/json' ? ours : '') }))
    expect(moveEntries).toHaveBeenCalledWith([7], 5)
    expect(addFiles).toHaveBeenCalledTimes(2)

    expect(w.get('[data-drive-folder-id="root"]').find('[data-tree-download]').exists()).toBe(false)
    await docs.get('[data-tree-download]').trigger('click')
    expect(downloadFolder.mock.calls[0][0]).toMatchObject({ id: 5, name: 'Docs', type: 'folder' })
  })
})

describe('breadcrumbs', () => {
  it('hides the middle crumbs of a deep path behind a menu that reports their real index', async () => {
    const crumbs = ['My Drive', 'a', 'b', 'c', 'd'].map((name, i) => ({ id: i === 0 ? null : i, name }))
    const bar = mount(DriveBreadcrumbs, { props: { breadcrumbs: crumbs, canNavigateUp: true, folderCount: 1, fileCount: 2 }, global, attachTo: document.body })
    const shown = () => bar.findAll('[data-drive-crumb-idx]').map((c) => c.attributes('data-drive-crumb-idx'))
    expect(shown()).toEqual(['0', '3', '4'])
    await bar.get('[data-testid=crumbs-more]').trigger('click')
    // The menu is drawn on the page's body, out of the crumbs' scrolling row.
    const menu = () => document.body.querySelector<HTMLElement>(':scope > [data-testid=crumbs-more-menu]')
    expect([...menu()!.querySelectorAll('[data-drive-crumb-idx]')].map((c) => c.getAttribute('data-drive-crumb-idx'))).toEqual(['1', '2'])
    menu()!.querySelector<HTMLElement>('[data-drive-crumb-idx="2"]')!.click()
    await nextTick()
    expect(bar.emitted('navigateTo')).toEqual([[2]])
    expect(menu()).toBeNull()
    expect(bar.get('[data-testid=crumb-counts]').text()).toBe('1 folder · 2 files')
    bar.unmount()
  })

  it('keeps the menu open while the same path is listed again, and closes it for a new path', async () => {
    const path = (names: string[]) => names.map((name, i) => ({ id: i === 0 ? null : i, name }))
    const bar = mount(DriveBreadcrumbs, { props: { breadcrumbs: path(['My Drive', 'a', 'b', 'c', 'd']), canNavigateUp: true, folderCount: 0, fileCount: 0 }, global, attachTo: document.body })
    const menu = () => document.body.querySelector(':scope > [data-testid=crumbs-more-menu]')
    await bar.get('[data-testid=crumbs-more]').trigger('click')
    await bar.setProps({ breadcrumbs: path(['My Drive', 'a', 'b', 'c', 'd']), fileCount: 1 })
    await flushPromises()
    expect(menu()).not.toBeNull()
    await bar.setProps({ breadcrumbs: path(['My Drive', 'a', 'b', 'c', 'e']) })
    await flushPromises()
    expect(menu()).toBeNull()
    bar.unmount()
  })
})

describe('move dialog', () => {
  const tree = [{ id: null, name: 'My Drive', children: [{ id: 1, name: 'Docs', children: [{ id: 2, name: 'Old', children: [] }] }, { id: 3, name: 'Other', children: [] }] }]

  it('stays open with the reason when the move fails, and moves the fixed ids on success', async () => {
    const drive = useDriveStore()
    drive.folderTree = tree as never
    const move = vi.spyOn(drive, 'moveEntries').mockImplementationOnce(async () => {
      drive.operationError = 'Not allowed here.'
      return false
    })
    const modal = mount(MoveToFolderModal, { props: { show: true, itemIdsToMove: [1, 9] }, global, attachTo: document.body })
    expect(modal.get('[data-move-target="1"]').attributes('data-disabled')).toBe('true')
    await modal.get('[data-move-target="3"]').trigger('click')
    await modal.get('[data-testid=move-here]').trigger('click')
    await flushPromises()
    expect(move).toHaveBeenLastCalledWith([1, 9], 3, undefined)
    expect(modal.get('[data-testid=move-error]').text()).toBe('Not allowed here.')
    expect(modal.emitted('close')).toBeUndefined()
    move.mockResolvedValueOnce(true)
    await modal.get('[data-testid=move-here]').trigger('click')
    await flushPromises()
    expect(modal.emitted('move')).toEqual([[3]])
    modal.unmount()
  })

  it('asks for the vault to be unlocked and stays in the drive when no stored PIN opens it', async () => {
    const drive = useDriveStore()
    drive.folderTree = tree as never
    const modal = mount(MoveToFolderModal, { props: { show: true, itemIdsToMove: [3] }, global, attachTo: document.body })
    await modal.get('[data-move-space=vault]').trigger('click')
    await vi.waitFor(() => expect(modal.emitted('unlock-vault')).toHaveLength(1))
    expect(modal.get('[data-move-target=root]').text()).toContain('My Drive (Root)')
    modal.unmount()
  })
})

describe('batch rename dialog', () => {
  it('keeps the dialog open with the service’s reason when the rename is refused', async () => {
    const { default: BatchRenameModal } = await import('./BatchRenameModal.vue')
    const drive = useDriveStore()
    vi.spyOn(drive, 'batchRename').mockImplementation(async () => {
      drive.operationError = 'A file with that name exists.'
      return false
    })
    const items = [{ id: 1, name: 'a.txt', size: 1 }, { id: 2, name: 'b.txt', size: 1 }]
    const modal = mount(BatchRenameModal, { props: { show: true, items }, global })
    expect(modal.findAll('[data-rename-row]').map((r) => r.text())).toEqual(['a.txt→Item_001.txt', 'b.txt→Item_002.txt'])
    await modal.get('[data-testid=batch-rename-apply]').trigger('click')
    await flushPromises()
    expect(modal.get('[data-testid=batch-rename-error]').text()).toBe('A file with that name exists.')
    expect(modal.emitted('close')).toBeUndefined()
    expect(modal.emitted('renamed')).toBeUndefined()
  })
})

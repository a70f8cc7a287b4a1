// What the drive manager can be asked to do, whichever control asks: the
// header, the workspace, the context menu, a shortcut or a menu of the
// core. Each action is one function here; the keyboard, the menu events and
// the context menu only map their own names onto these.

import { nextTick } from 'vue'
import { i18n } from '../../i18n'
import type { MenuEvent } from '../../lib/drive/contextMenu'
import { isProtectedSystemFolder } from '../../lib/drive/helpers'
import { normalizeListing, type DriveEntry, type DriveFile, type DriveFolder, type Id } from '../../lib/drive/normalize'
import { arrowTarget, showFileRequest } from '../../lib/drive/windowKeys'
import { steppableFiles } from '../../lib/preview/quickLook'
import { open as openDialog } from '../../native/facilities'
import type { useAuthStore } from '../../stores/auth'
import type { useDriveStore } from '../../stores/drive'
import type { DriveEntryRecord, TargetFolder, useUploaderStore } from '../../stores/uploader'
import { thumbnailCache } from './thumbnails'
import type { DriveDialogs } from './useDriveDialogs'
import type { ContextMenu } from './useContextMenu'
import type { DriveView, WorkspaceHandle } from './useDriveView'
import type { Ref } from 'vue'

interface Stores {
  drive: ReturnType<typeof useDriveStore>
  auth: ReturnType<typeof useAuthStore>
  uploader: ReturnType<typeof useUploaderStore>
}

const t = (key: string, named?: Record<string, unknown>, plural?: number) =>
  plural === undefined ? i18n.global.t(key, named ?? {}) : i18n.global.t(key, named ?? {}, plural)
const sameId = (a: { id: Id }) => (b: { id: Id }) => String(a.id) === String(b.id)

export function useDriveActions(
  { drive, auth, uploader }: Stores,
  view: DriveView,
  dialogs: DriveDialogs,
  contextMenu: ContextMenu,
  workspace: Ref<WorkspaceHandle | null>,
) {
  const { cursor, refreshing } = view

  // ---- refresh ---------------------------------------------------------------
  async function refresh() {
    if (refreshing.value) return
    refreshing.value = true
    thumbnailCache().clearAllFailed()
    await Promise.allSettled([drive.refresh(false), auth.fetchUser()])
    setTimeout(() => (refreshing.value = false), 350)
  }

  // ---- uploads and downloads ------------------------------------------------------
  /** The system's chooser for files (or a folder); what is picked goes up into the open place. */
  async function pickUploads(directory: boolean) {
    if (!view.canUploadHere.value) return
    const target = view.uploadTarget()
    try {
      const picked = await openDialog({ directory, multiple: !directory, title: t(directory ? 'header.upload_folder' : 'header.upload_files') })
      const paths = Array.isArray(picked) ? picked : picked ? [picked] : []
      if (paths.length) await uploader.addPaths(paths, target)
    } catch (error) {
      console.error('Native file picker error:', error)
    }
  }
  /** Files that arrived in the page (a drop) going up into a folder of the drive. */
  function uploadFiles(files: File[], target: TargetFolder) {
    if (files.length) void uploader.addFiles(files, target)
  }
  function downloadEntry(entry: DriveEntry, how: 'file' | 'folder' | 'zip') {
    const record = entry as unknown as DriveEntryRecord
    if (how === 'file') void uploader.downloadFile(record)
    else if (how === 'folder') void uploader.downloadFolder({ ...record, type: 'folder' })
    else void uploader.downloadAsZip([record])
  }
  /** Every selected entry, one by one or as one archive; an empty list given stands for the selection. */
  function downloadSelection(how: 'entries' | 'zip', given: readonly DriveEntry[] = []) {
    const list = (given.length ? given : view.selectedEntries.value) as unknown as DriveEntryRecord[]
    if (!list.length) return
    if (how === 'entries') void uploader.downloadEntries(list)
    else void uploader.downloadAsZip(list)
  }

  // ---- selection and opening -----------------------------------------------------
  function clearSelection() {
    drive.clearSelection()
    cursor.value = null
  }
  function toggleSelectAll() {
    const ids = view.allIds.value
    if (ids.length && view.isAllSelected.value) clearSelection()
    else {
      drive.selectAll(ids)
      cursor.value = ids[0] ?? null
    }
  }
  function clickEntry(e: MouseEvent, entry: DriveEntry) {
    cursor.value = entry.id
    const cmd = e.metaKey || e.ctrlKey
    if (e.shiftKey) {
      window.getSelection?.()?.removeAllRanges()
      drive.selectRange(entry.id, view.allIds.value, cmd)
    } else if (cmd) drive.toggleSelection(entry.id, true)
    else drive.selectSingle(entry.id)
  }
  function moveCursor(direction: 'up' | 'down' | 'left' | 'right', extend: boolean) {
    const list = view.allIds.value
    const first = list.find((id) => drive.isSelected(id)) ?? null
    const step = view.viewMode.value === 'grid' ? (workspace.value?.columns() ?? 4) : 1
    const target = arrowTarget(list, cursor.value, { has: (id) => drive.isSelected(id), first: drive.selectedCount ? first : null, anchor: drive.lastSelectedId }, direction, step)
    if (!target) return
    const id = list[target.index]
    cursor.value = id
    if (target.fresh || !extend) drive.selectSingle(id)
    else drive.selectRange(id, list)
    // The entry may lie outside the drawn part of a long folder.
    workspace.value?.revealEntry(id)
  }
  function openFolder(folder: DriveFolder) {
    void drive.selectFolder(folder)
  }
  function openSingleSelected() {
    const chosen = view.selectedEntries.value
    if (chosen.length !== 1) return
    const folder = view.shownFolders.value.find(sameId(chosen[0]))
    if (folder) openFolder(folder)
    else openQuickLook(chosen[0])
  }

  // ---- quick look ---------------------------------------------------------------------
  function openQuickLook(entry: DriveEntry | null | undefined) {
    const file = entry && view.shownFiles.value.find(sameId(entry))
    if (!file) return
    contextMenu.close()
    dialogs.quickLook.files = steppableFiles(view.shownFiles.value, file)
    dialogs.quickLook.file = file
  }
  /** Quick look for a file another dialog lists, wherever in the drive it lives. */
  function previewListed(entry: DriveFile) {
    const file = view.shownFiles.value.find(sameId(entry)) ?? normalizeListing({ folders: [], files: [entry] }).files[0]
    if (!file) return
    dialogs.quickLook.files = [file]
    dialogs.quickLook.file = file
  }
  function quickLookNavigate(file: DriveFile) {
    dialogs.quickLook.file = file
    cursor.value = file.id
    drive.selectSingle(file.id)
  }
  /** A file asked for elsewhere (the tray): its folder opens, it is selected there and shown. */
  async function showFile(payload: unknown) {
    const request = showFileRequest(payload)
    if (request.id === null) return
    await view.setActiveView('drive')
    const same = (f: { id: Id }) => String(f.id) === String(request.id)
    let file = (request.file as DriveFile | null) ?? drive.recentFiles.find(same) ?? drive.driveFiles.find(same) ?? drive.files.find(same) ?? null
    if (!file) {
      await drive.fetchRecent(false)
      file = drive.recentFiles.find(same) ?? null
    }
    if (!file) return
    const parent = (file.parent_id as Id | null | undefined) ?? null
    if (parent === null) await drive.setSection('drive')
    else await drive.selectFolder({ id: parent, name: String(file.parent_name ?? ''), is_favorite: false })
    for (let pages = 0; !drive.files.some(same) && drive.hasMorePages && pages < 1000; pages++) await drive.fetchNextPage()
    drive.selectSingle(file.id)
    cursor.value = file.id
    await nextTick()
    workspace.value?.revealEntry(file.id)
    openQuickLook(drive.files.find(same) ?? file)
  }

  // ---- delete, restore, rename, move, new folder --------------------------------------------
  function requestDelete(entry: DriveEntry, type: 'file' | 'folder') {
    if (entry?.id === null || entry?.id === undefined) return
    dialogs.deleteRequest.value = {
      id: entry.id,
      name: entry.name,
      type,
      protected: type === 'folder' && isProtectedSystemFolder(entry, drive.currentFolder, drive.breadcrumbs),
      ids: [entry.id],
    }
    contextMenu.close()
  }
  function requestDeleteSelection() {
    const chosen = view.selectedEntries.value
    if (!chosen.length) return
    const isGuarded = (e: DriveEntry) => view.shownFolders.value.some(sameId(e)) && isProtectedSystemFolder(e, drive.currentFolder, drive.breadcrumbs)
    // The ids are fixed now: what the user confirms is what gets deleted, even
    // if the selection changes while the dialog is open.
    dialogs.deleteRequest.value = {
      id: 'batch',
      name: t('drive.selection_bar.selected_count', { count: chosen.length }, chosen.length),
      type: 'batch',
      protected: chosen.some(isGuarded),
      ids: chosen.filter((e) => !isGuarded(e)).map((e) => e.id),
    }
  }
  async function confirmDelete() {
    const request = dialogs.deleteRequest.value
    dialogs.deleteRequest.value = null
    if (!request || request.protected) return
    const permanent = view.isTrashMode.value
    if (request.type === 'batch') {
      if (request.ids.length) await drive.deleteEntries(request.ids, permanent)
    } else await drive.deleteEntry(request.id, permanent)
  }
  function restore(entry: DriveEntry) {
    void drive.restoreEntries([entry.id])
  }
  function restoreSelection() {
    const ids = view.selectedEntries.value.map((e) => e.id)
    if (ids.length) void drive.restoreEntries(ids)
  }
  function openBatchRename() {
    if (view.selectedEntries.value.length) dialogs.batchRenameOpen.value = true
  }
  function renameSingle(id: Id) {
    drive.selectSingle(id)
    dialogs.batchRenameOpen.value = true
  }
  function newFolder() {
    if (view.canCreateFolder.value) dialogs.openNewFolder()
  }
  async function createFolder(name: string) {
    dialogs.newFolder.error = ''
    const made = await drive.createFolder(name)
    // A refused name keeps the dialog open with the service's reason.
    if (!made) dialogs.newFolder.error = drive.operationError || t('common.error')
    else dialogs.newFolder.open = false
  }
  function openMove(ids: readonly Id[] | null | undefined, description?: string) {
    const chosen = ids && ids.length ? [...ids] : view.selectedEntries.value.map((e) => e.id)
    if (!chosen.length) return
    dialogs.moveRequest.value = { ids: chosen, description: description ?? '' }
  }
  function moveSelection() {
    openMove(null, t('drive.selection_bar.selected_count', { count: drive.selectedCount }, drive.selectedCount))
  }
  async function afterMove() {
    dialogs.moveRequest.value = null
    await drive.refresh(false)
  }

  // ---- sharing, requests, duplicates, analyser, web imports, vault ----------------------------
  function openShare(entry: DriveEntry | null | undefined) {
    if (entry) dialogs.shareEntry.value = entry
  }
  function openDuplicates() {
    dialogs.analyzerOpen.value = false
    dialogs.duplicatesOpen.value = true
  }
  function openAnalyzer() {
    void view.setActiveView('drive')
    dialogs.analyzerOpen.value = true
  }
  function openWebImport() {
    dialogs.webImport.target = drive.currentSection === 'drive' ? drive.currentFolder : null
    dialogs.webImport.open = true
  }
  function openRequestsFolder(id: Id) {
    // The folder's name arrives with its listing.
    void drive.selectFolder({ id, name: t('drive.folder_label'), is_favorite: false })
  }
  function onVaultUnlocked() {
    dialogs.vaultModalOpen.value = false
    dialogs.vaultNotice.value = ''
    void drive.setSection('vault')
  }
  function closeVaultModal() {
    dialogs.vaultModalOpen.value = false
    dialogs.vaultNotice.value = ''
  }
  /** Locks the vault; what was shown of it gives way to My Drive. The error, if any, is the caller's to show. */
  async function lockVault(): Promise<string> {
    try {
      await drive.lockVault()
      await view.setActiveView('drive')
      if (drive.currentSection === 'vault') await drive.setSection('drive')
      return ''
    } catch (e) {
      return (e instanceof Error && e.message) || t('settings.security_tab.err_lock')
    }
  }

  // ---- the context menu -------------------------------------------------------------------
  /** What each item of the context menu does. */
  const menuPicks: Record<MenuEvent, (a: unknown, b: unknown) => void> = {
    quickLook: (a) => openQuickLook(a as DriveFile),
    downloadFile: (a) => downloadEntry(a as DriveEntry, 'file'),
    downloadFolder: (a) => downloadEntry(a as DriveEntry, 'folder'),
    downloadZip: (a) => downloadSelection('zip', (a as DriveEntry[] | undefined) ?? []),
    share: (a) => openShare(a as DriveEntry),
    move: (a, b) => openMove(a as Id[] | null, b as string | undefined),
    toggleFavorite: (a) => void drive.toggleFavorite(a as Id),
    renameSingle: (a) => renameSingle(a as Id),
    batchRename: () => openBatchRename(),
    deleteSingle: (a, b) => requestDelete(a as DriveEntry, b as 'file' | 'folder'),
    deleteBatch: () => requestDeleteSelection(),
    restoreSingle: (a) => restore(a as DriveEntry),
    restoreBatch: () => restoreSelection(),
    openFolder: (a) => openFolder(a as DriveFolder),
    syncFolder: (a) => dialogs.openSettings('sync', { id: (a as DriveFolder).id, name: (a as DriveFolder).name }),
    createUploadRequest: (a) => void (dialogs.requestFolder.value = a as DriveEntry),
    newFolder: () => newFolder(),
    uploadFiles: () => void pickUploads(false),
    uploadFolder: () => void pickUploads(true),
    toggleSelectAll: () => toggleSelectAll(),
    refresh: () => void refresh(),
  }
  function onMenuPick(event: MenuEvent, args: unknown[]) {
    menuPicks[event](args[0], args[1])
  }

  return {
    menuPicks,
    refresh,
    pickUploads,
    uploadFiles,
    downloadEntry,
    downloadSelection,
    clearSelection,
    toggleSelectAll,
    clickEntry,
    moveCursor,
    openFolder,
    openSingleSelected,
    openQuickLook,
    previewListed,
    quickLookNavigate,
    showFile,
    requestDelete,
    requestDeleteSelection,
    confirmDelete,
    restore,
    restoreSelection,
    openBatchRename,
    renameSingle,
    newFolder,
    createFolder,
    openMove,
    moveSelection,
    afterMove,
    openShare,
    openDuplicates,
    openAnalyzer,
    openWebImport,
    openRequestsFolder,
    onVaultUnlocked,
    closeVaultModal,
    lockVault,
    onMenuPick,
  }
}

export type DriveActions = ReturnType<typeof useDriveActions>

// The drive manager's view state (active view, view mode, sort, sidebar)
// and the lists it derives from the drive store: what is shown, in which
// order, what is selected, and where uploads of the open place go.

import { computed, nextTick, ref, type Ref } from 'vue'
import { DRIVE_KEYS } from '../../lib/drive/cacheKeys'
import { canUploadTo, isCameraUploadsFolder, isDownloadsFolder, isScreenshotsFolder } from '../../lib/drive/helpers'
import type { DriveEntry, DriveFile, DriveFolder, Id } from '../../lib/drive/normalize'
import { chooseSort, SORT_BY_KEY, SORT_DIR_KEY, sortFiles, sortFolders, sortRecent, storedSort, type SortDirection, type SortKey } from '../../lib/drive/sort'
import { safeStorage } from '../../lib/storage'
import type { TargetFolder } from '../../stores/uploader'
import type { useDriveStore } from '../../stores/drive'

type DriveStore = ReturnType<typeof useDriveStore>

export interface WorkspaceHandle {
  getScrollTop(): number
  setScrollTop(px: number): void
  revealEntry(id: Id): void
  columns(): number
}

export function useDriveView(drive: DriveStore, workspace: Ref<WorkspaceHandle | null>) {
  const activeView = ref<'drive' | 'transfers'>('drive')
  const viewMode = ref<'grid' | 'list'>('grid')
  const initialSort = storedSort(safeStorage.getItem(SORT_BY_KEY), safeStorage.getItem(SORT_DIR_KEY))
  const sortBy = ref<SortKey>(initialSort.sortBy)
  const sortDirection = ref<SortDirection>(initialSort.sortDirection)
  const sidebarCollapsed = ref(safeStorage.getItem(DRIVE_KEYS.sidebarCollapsed) === 'true')
  /** The entry the arrow keys last moved to. */
  const cursor = ref<Id | null>(null)
  const refreshing = ref(false)

  const atDriveRoot = computed(() => drive.currentSection === 'drive' && (drive.currentFolder?.id ?? null) === null)
  const shownFolders = computed<DriveFolder[]>(() => {
    if (drive.currentSection === 'recent') return []
    const list = atDriveRoot.value ? drive.folders.filter((f) => !isCameraUploadsFolder(f) && !isDownloadsFolder(f)) : drive.folders
    return sortFolders(list, sortBy.value, sortDirection.value)
  })
  const shownFiles = computed<DriveFile[]>(() =>
    drive.currentSection === 'recent' ? sortRecent(drive.files) : sortFiles(drive.files, sortBy.value, sortDirection.value),
  )
  const allIds = computed<Id[]>(() => [...shownFolders.value.map((f) => f.id), ...shownFiles.value.map((f) => f.id)])
  const selectedEntries = computed<DriveEntry[]>(() => [
    ...shownFolders.value.filter((f) => drive.isSelected(f.id)),
    ...shownFiles.value.filter((f) => drive.isSelected(f.id)),
  ])
  const isAllSelected = computed(() => allIds.value.length > 0 && allIds.value.every((id) => drive.isSelected(id)))
  const isPartiallySelected = computed(() => selectedEntries.value.length > 0 && !isAllSelected.value)
  const isTrashMode = computed(() => drive.currentSection === 'trash')
  const placeContext = computed(() => ({ currentSection: drive.currentSection, currentFolder: drive.currentFolder, breadcrumbs: drive.breadcrumbs }))
  const canUploadHere = computed(() => canUploadTo(null, placeContext.value))
  const showBreadcrumbs = computed(() => drive.currentSection === 'drive' || (drive.currentSection === 'shared' && (drive.currentFolder?.id ?? null) !== null))
  const inSystemFolder = computed(() => {
    const f = drive.currentFolder
    return isDownloadsFolder(f) || isCameraUploadsFolder(f) || isScreenshotsFolder(f)
  })
  const canCreateFolder = computed(
    () =>
      (drive.currentSection === 'drive' && !inSystemFolder.value) ||
      (drive.currentSection === 'vault' && drive.vaultUnlocked) ||
      (drive.currentSection === 'shared' && (drive.currentFolder?.id ?? null) !== null && canUploadHere.value),
  )
  const isShownFile = (id: Id) => shownFiles.value.some((f) => String(f.id) === String(id))
  const singleSelectedIsFile = computed(() => selectedEntries.value.length === 1 && isShownFile(selectedEntries.value[0].id))

  /** Where uploads and new folders of the open place go, its space included. */
  function uploadTarget(folder: { id: Id | null; name?: string; is_vault?: unknown } | null = drive.currentFolder): TargetFolder {
    return { id: folder?.id ?? null, name: folder?.name, is_vault: !!folder?.is_vault || (drive.currentSection === 'vault' && (folder?.id ?? null) === null) }
  }

  function applySort(key: SortKey) {
    const next = chooseSort({ sortBy: sortBy.value, sortDirection: sortDirection.value }, key)
    sortBy.value = next.sortBy
    sortDirection.value = next.sortDirection
    safeStorage.setItem(SORT_BY_KEY, next.sortBy)
    safeStorage.setItem(SORT_DIR_KEY, next.sortDirection)
  }
  function flipDirection() {
    sortDirection.value = sortDirection.value === 'asc' ? 'desc' : 'asc'
    safeStorage.setItem(SORT_DIR_KEY, sortDirection.value)
  }
  function toggleSidebar() {
    sidebarCollapsed.value = !sidebarCollapsed.value
    safeStorage.setItem(DRIVE_KEYS.sidebarCollapsed, String(sidebarCollapsed.value))
  }
  let savedScroll = 0
  async function setActiveView(view: string) {
    const next = view === 'transfers' ? 'transfers' : 'drive'
    if (next === activeView.value) return
    if (next === 'transfers') savedScroll = workspace.value?.getScrollTop() ?? 0
    activeView.value = next
    if (next === 'drive') {
      await nextTick()
      workspace.value?.setScrollTop(savedScroll)
    }
  }

  return {
    activeView,
    viewMode,
    sortBy,
    sortDirection,
    sidebarCollapsed,
    cursor,
    refreshing,
    shownFolders,
    shownFiles,
    allIds,
    selectedEntries,
    isAllSelected,
    isPartiallySelected,
    isTrashMode,
    placeContext,
    canUploadHere,
    showBreadcrumbs,
    canCreateFolder,
    singleSelectedIsFile,
    uploadTarget,
    applySort,
    flipDirection,
    toggleSidebar,
    setActiveView,
  }
}

export type DriveView = ReturnType<typeof useDriveView>

// The drive manager's keyboard: the window's key table (lib/drive/windowKeys)
// decides which action a key asks for; this runs it. Every action of the
// table has its handler here, so no shortcut can be recognised and dropped.

import { onBeforeUnmount, onMounted } from 'vue'
import { decideKey, decideSidebarKey, isTypingTarget, type KeyAction } from '../../lib/drive/windowKeys'
import type { useDriveStore } from '../../stores/drive'
import type { DriveActions } from './useDriveActions'
import type { ContextMenu } from './useContextMenu'
import type { DriveDialogs } from './useDriveDialogs'
import type { DriveView } from './useDriveView'

type DriveStore = ReturnType<typeof useDriveStore>

export function keyHandlers(drive: DriveStore, view: DriveView, actions: DriveActions, dialogs: DriveDialogs, contextMenu: ContextMenu): Record<KeyAction, (e: KeyboardEvent) => void> {
  return {
    // An open dialog takes Escape itself (its frame closes the one on top).
    escape: () => {
      if (view.selectedEntries.value.length > 0) actions.clearSelection()
      contextMenu.close()
    },
    quickLook: () => actions.openQuickLook(view.selectedEntries.value[0] ?? null),
    newFolder: () => actions.newFolder(),
    uploadFolder: () => void actions.pickUploads(true),
    uploadFiles: () => void actions.pickUploads(false),
    storageAnalyzer: () => actions.openAnalyzer(),
    transfers: () => void view.setActiveView('transfers'),
    batchRename: () => actions.openBatchRename(),
    renameSelection: () => actions.openBatchRename(),
    viewGrid: () => (view.viewMode.value = 'grid'),
    viewList: () => (view.viewMode.value = 'list'),
    settings: () => dialogs.openSettings(),
    refresh: () => void actions.refresh(),
    selectAll: () => actions.toggleSelectAll(),
    deleteSelection: () => actions.requestDeleteSelection(),
    navigateUp: () => void drive.navigateUp(),
    openSelected: () => actions.openSingleSelected(),
    arrowUp: (e) => actions.moveCursor('up', e.shiftKey),
    arrowDown: (e) => actions.moveCursor('down', e.shiftKey),
    arrowLeft: (e) => actions.moveCursor('left', e.shiftKey),
    arrowRight: (e) => actions.moveCursor('right', e.shiftKey),
    toggleSidebar: () => view.toggleSidebar(),
  }
}

export function useDriveKeyboard(drive: DriveStore, view: DriveView, actions: DriveActions, dialogs: DriveDialogs, contextMenu: ContextMenu, isMac: boolean) {
  const handlers = keyHandlers(drive, view, actions, dialogs, contextMenu)

  function onKeyDown(e: KeyboardEvent) {
    if (isTypingTarget(e.target)) return
    const decision = decideKey(e, { isMac, selectedCount: drive.selectedCount, singleSelectedIsFile: view.singleSelectedIsFile.value })
    if (!decision) return
    // While a dialog is open only Escape reaches the drive: shortcuts must not
    // change what the dialog is about.
    if (dialogs.anyOpen() && decision.action !== 'escape') return
    if (decision.prevent) e.preventDefault()
    handlers[decision.action](e)
  }
  function onSidebarKey(e: KeyboardEvent) {
    if (isTypingTarget(e.target)) return
    const decision = decideSidebarKey(e)
    if (!decision) return
    e.preventDefault()
    handlers[decision.action](e)
  }

  onMounted(() => {
    window.addEventListener('keydown', onKeyDown)
    window.addEventListener('keydown', onSidebarKey)
  })
  onBeforeUnmount(() => {
    window.removeEventListener('keydown', onKeyDown)
    window.removeEventListener('keydown', onSidebarKey)
  })
  return { handlers }
}

// The context menu's state: where it opens, for what, and when it closes.
// It opens at the pointer; the menu keeps itself inside the window once it
// knows its own size.

import { ref } from 'vue'
import { isProtectedSystemFolder, type TreeNode } from '../../lib/drive/helpers'
import type { DriveEntry, DriveFolder } from '../../lib/drive/normalize'
import type { useDriveStore } from '../../stores/drive'

export type MenuType = 'workspace' | 'folder' | 'file' | 'batch'

export interface MenuState {
  show: boolean
  x: number
  y: number
  type: MenuType
  entry: DriveEntry | null
}

export function useContextMenu(drive: ReturnType<typeof useDriveStore>) {
  const state = ref<MenuState>({ show: false, x: 0, y: 0, type: 'workspace', entry: null })

  const openAt = (e: MouseEvent, type: MenuType, entry: DriveEntry | null) => {
    state.value = { show: true, x: e.clientX, y: e.clientY, type, entry }
  }

  /** A right click on an entry: the selection's menu when it is part of a larger selection. */
  function openOnEntry(e: MouseEvent, type: 'folder' | 'file', entry: DriveEntry) {
    e.preventDefault()
    e.stopPropagation()
    if (type === 'folder' && isProtectedSystemFolder(entry, drive.currentFolder, drive.breadcrumbs)) return
    let kind: MenuType = type
    if (drive.isSelected(entry.id) && drive.selectedCount > 1) kind = 'batch'
    else if (!drive.isSelected(entry.id)) drive.selectSingle(entry.id)
    openAt(e, kind, entry)
  }
  function openOnWorkspace(e: MouseEvent) {
    openAt(e, 'workspace', null)
  }
  /** A right click on a row of the sidebar's folder tree. */
  function openOnTreeNode(node: TreeNode, e: MouseEvent) {
    e.preventDefault()
    if (node.id === null || node.id === undefined) return
    if (isProtectedSystemFolder(node, null, [])) return
    openAt(e, 'folder', { ...(node as object), id: node.id, name: node.name, is_favorite: false } as DriveFolder)
  }
  // A press anywhere outside closes the menu (the menu stops its own), so the
  // release of the right click that opened it does not.
  function close() {
    if (state.value.show) state.value = { ...state.value, show: false }
  }

  return { state, openOnEntry, openOnWorkspace, openOnTreeNode, close }
}

export type ContextMenu = ReturnType<typeof useContextMenu>

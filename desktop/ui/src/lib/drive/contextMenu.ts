// Which operations the context menu offers for an entry, a selection or the
// empty workspace.

import {
  canDeleteEntry,
  canMoveEntry,
  canRenameEntry,
  isCameraUploadsFolder,
  isProtectedSystemFolder,
  isScreenshotsFolder,
  type EntryId,
  type EntryLike,
} from './helpers'

export type MenuType = 'file' | 'folder' | 'batch' | 'workspace'

export type MenuEvent =
  | 'quickLook'
  | 'downloadFile'
  | 'downloadFolder'
  | 'downloadZip'
  | 'share'
  | 'move'
  | 'toggleFavorite'
  | 'renameSingle'
  | 'batchRename'
  | 'deleteSingle'
  | 'deleteBatch'
  | 'restoreSingle'
  | 'restoreBatch'
  | 'openFolder'
  | 'syncFolder'
  | 'createUploadRequest'
  | 'newFolder'
  | 'uploadFiles'
  | 'uploadFolder'
  | 'toggleSelectAll'
  | 'refresh'

export interface MenuItem {
  id: string
  /** Catalogue keys joined by a space, then the text that follows them (a count, "..."). */
  label: string | string[]
  suffix?: string
  /** A keyboard hint shown on the right. */
  hint?: string
  event: MenuEvent
  args: unknown[]
  separator?: boolean
}

export interface Entry {
  id: EntryId
  name: string
  [key: string]: unknown
}

export interface MenuContext {
  type: MenuType
  entry: Entry | null
  isTrashMode: boolean
  currentSection: string
  currentFolder: Entry | null
  breadcrumbs: ReadonlyArray<EntryLike>
  canUpload: boolean
  selectedCount: number
  isAllSelected: boolean
  isFavorite: (id: EntryId) => boolean
  isMac: boolean
}

const item = (id: string, label: string | string[], event: MenuEvent, args: unknown[] = [], more: Partial<MenuItem> = {}): MenuItem => ({ id, label, event, args, ...more })

export function menuItems(c: MenuContext): MenuItem[] {
  const e = c.entry
  const place = { currentSection: c.currentSection, currentFolder: c.currentFolder, breadcrumbs: c.breadcrumbs }
  const out: MenuItem[] = []
  const favouriteLabel = (x: Entry) => (c.isFavorite(x.id) || x.is_favorite ? 'context_menu.unfavorite' : 'context_menu.favorite')
  const count = ` (${c.selectedCount})`

  if (c.type === 'batch') {
    if (c.isTrashMode) {
      out.push(item('restore', 'context_menu.restore', 'restoreBatch', [], { suffix: count }))
      out.push(item('delete', 'context_menu.delete_permanently', 'deleteBatch', [], { suffix: count, separator: true }))
      return out
    }
    out.push(item('download-zip', 'common.download_zip', 'downloadZip', [[]]))
    out.push(item('rename', 'modals.batch_rename.title', 'batchRename'))
    out.push(item('move', 'drive.selection_bar.move', 'move', [null, `${c.selectedCount} selected items`]))
    out.push(item('delete', 'context_menu.move_to_trash', 'deleteBatch', [], { suffix: count, separator: true }))
    return out
  }

  if ((c.type === 'file' || c.type === 'folder') && e) {
    if (c.isTrashMode) {
      out.push(item('restore', 'context_menu.restore', 'restoreSingle', [e]))
      out.push(item('delete', 'context_menu.delete_permanently', 'deleteSingle', [e, c.type], { separator: true }))
      return out
    }
    if (c.type === 'file') {
      out.push(item('quick-look', 'context_menu.quick_look', 'quickLook', [e], { hint: 'common.key_space' }))
      out.push(item('download', 'context_menu.download', 'downloadFile', [e]))
      out.push(item('share', 'context_menu.share_link', 'share', [e]))
      if (canRenameEntry(e, place)) out.push(item('move', 'context_menu.move_to', 'move', [[e.id], e.name]))
      if (canMoveEntry(e, { currentSection: c.currentSection })) out.push(item('favorite', favouriteLabel(e), 'toggleFavorite', [e.id]))
      if (canRenameEntry(e, place)) out.push(item('rename', 'context_menu.rename', 'renameSingle', [e.id]))
      if (canDeleteEntry(e, place)) out.push(item('delete', 'context_menu.move_to_trash', 'deleteSingle', [e, 'file'], { separator: true }))
      return out
    }
    const guarded = isProtectedSystemFolder(e, c.currentFolder, c.breadcrumbs)
    out.push(item('open', 'common.open', 'openFolder', [e]))
    out.push(item('download', 'context_menu.download', 'downloadFolder', [e]))
    out.push(item('sync-pairs', 'sync.actions.configure_pairs', 'syncFolder', [e]))
    out.push(item('download-zip', 'common.download_zip', 'downloadZip', [[e]]))
    if (guarded) return out
    out.push(item('create-request', 'nav.file_requests', 'createUploadRequest', [e], { suffix: '...' }))
    if (canRenameEntry(e, place)) out.push(item('move', 'context_menu.move_to', 'move', [[e.id], e.name]))
    if (canMoveEntry(e, { currentSection: c.currentSection })) out.push(item('favorite', favouriteLabel(e), 'toggleFavorite', [e.id]))
    if (canRenameEntry(e, place)) out.push(item('rename', 'context_menu.rename', 'renameSingle', [e.id]))
    if (canDeleteEntry(e, place)) out.push(item('delete', 'context_menu.move_to_trash', 'deleteSingle', [e, 'folder'], { separator: true }))
    return out
  }

  if (c.canUpload) {
    const noNewFolder =
      isCameraUploadsFolder(c.currentFolder) || isScreenshotsFolder(c.currentFolder) || c.breadcrumbs.some((b) => isCameraUploadsFolder(b) || isScreenshotsFolder(b))
    if (!noNewFolder) out.push(item('new-folder', 'header.new_folder', 'newFolder'))
    out.push(item('upload-files', 'header.upload_files', 'uploadFiles'))
    out.push(item('upload-folder', 'header.upload_folder', 'uploadFolder'))
  }
  const separator = out.length > 0
  if (c.isAllSelected) out.push(item('select-all', 'drive.selection_bar.clear_selection', 'toggleSelectAll', [], { separator }))
  else out.push(item('select-all', ['common.select', 'common.all'], 'toggleSelectAll', [], { separator, hint: c.isMac ? '⌘A' : 'Ctrl+A' }))
  out.push(item('refresh', 'common.refresh', 'refresh'))
  return out
}

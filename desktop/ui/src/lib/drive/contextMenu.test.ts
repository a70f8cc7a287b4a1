import { describe, expect, it } from 'vitest'
import { menuItems, type MenuContext } from './contextMenu'

const can = { can_edit: true, can_delete: true, can_upload: true }
const file = { id: 7, name: 'a.txt', type: 'file', parent_id: null, capabilities: can }
const folder = { id: 8, name: 'Docs', type: 'folder', parent_id: null, capabilities: can }
const camera = { id: 9, name: 'Camera Uploads', type: 'folder', parent_id: null, folder_type: 'camera_uploads' }
const root = { id: null as never, name: 'My Drive', parent_id: null }

function ctx(over: Partial<MenuContext>): MenuContext {
  return {
    type: 'workspace',
    entry: null,
    isTrashMode: false,
    currentSection: 'drive',
    currentFolder: root,
    breadcrumbs: [{ id: null, name: 'My Drive' }],
    canUpload: true,
    selectedCount: 0,
    isAllSelected: false,
    isFavorite: () => false,
    isMac: false,
    ...over,
  }
}
const ids = (c: Partial<MenuContext>) => menuItems(ctx(c)).map((i) => i.id)

describe('context menu items', () => {
  it.each([
    ['a file', { type: 'file', entry: file }, ['quick-look', 'download', 'share', 'move', 'favorite', 'rename', 'delete']],
    ['a file without edit or delete rights', { type: 'file', entry: { ...file, capabilities: {} } }, ['quick-look', 'download', 'share', 'favorite']],
    ['a file in the Trash', { type: 'file', entry: file, isTrashMode: true }, ['restore', 'delete']],
    ['a file in the vault cannot be favourited', { type: 'file', entry: { ...file, is_vault: true }, currentSection: 'vault' }, ['quick-look', 'download', 'share', 'move', 'rename', 'delete']],
    ['a folder', { type: 'folder', entry: folder }, ['open', 'download', 'sync-pairs', 'download-zip', 'create-request', 'move', 'favorite', 'rename', 'delete']],
    ['a protected folder offers only what cannot harm it', { type: 'folder', entry: camera }, ['open', 'download', 'sync-pairs', 'download-zip']],
    ['a folder in the Trash', { type: 'folder', entry: folder, isTrashMode: true }, ['restore', 'delete']],
    ['a selection', { type: 'batch', selectedCount: 3 }, ['download-zip', 'rename', 'move', 'delete']],
    ['a selection in the Trash', { type: 'batch', selectedCount: 3, isTrashMode: true }, ['restore', 'delete']],
    ['the workspace', {}, ['new-folder', 'upload-files', 'upload-folder', 'select-all', 'refresh']],
    ['the workspace where uploads are refused', { canUpload: false }, ['select-all', 'refresh']],
    ['the workspace in Camera Uploads: uploads but no New Folder', { currentFolder: camera, breadcrumbs: [{ id: null, name: 'My Drive' }, camera] }, ['upload-files', 'upload-folder', 'select-all', 'refresh']],
  ] as const)('%s', (_, over, expected) => {
    expect(ids(over as Partial<MenuContext>)).toEqual(expected)
  })

  it('names what each item acts on', () => {
    const byId = (c: Partial<MenuContext>) => Object.fromEntries(menuItems(ctx(c)).map((i) => [i.id, i]))
    const single = byId({ type: 'folder', entry: folder })
    expect(single.move.args).toEqual([[8], 'Docs'])
    expect(single['create-request'].suffix).toBe('...')
    const batch = byId({ type: 'batch', selectedCount: 3 })
    expect(batch.move.args).toEqual([null, '3 selected items'])
    expect(batch['download-zip'].args).toEqual([[]])
    expect(batch.delete.suffix).toBe(' (3)')
    expect(byId({ type: 'file', entry: file, isFavorite: (id) => id === 7 }).favorite.label).toBe('context_menu.unfavorite')
    expect(byId({ isAllSelected: true })['select-all'].label).toBe('drive.selection_bar.clear_selection')
    expect(byId({ isMac: true })['select-all'].hint).toBe('⌘A')
  })
})

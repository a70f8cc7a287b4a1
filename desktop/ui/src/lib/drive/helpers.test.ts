import { describe, expect, it } from 'vitest'
import {
  canDeleteEntry,
  canMoveEntry,
  canRenameEntry,
  canUploadTo,
  entryDisplayName,
  findPathInTree,
  formatBytes,
  isCameraUploadsFolder,
  isDownloadsFolder,
  isProtectedSystemFolder,
  isScreenshotsFolder,
  isVaultContext,
} from './helpers'

const root = (name: string, extra = {}) => ({ id: 1, name, type: 'folder', parent_id: null, ...extra })
const inner = (name: string, extra = {}) => ({ id: 2, name, type: 'folder', parent_id: 9, ...extra })
const all = { can_edit: true, can_delete: true, can_upload: true }

describe('system folders', () => {
  it.each([
    ['camera uploads by name at the root, any case and spaces', isCameraUploadsFolder, root('  camera UPLOADS '), true],
    ['camera uploads by a localised name', isCameraUploadsFolder, root('Kamera-Uploads'), true],
    ['camera uploads by name inside a folder is ordinary', isCameraUploadsFolder, inner('Camera Uploads'), false],
    ['camera uploads by folder_type anywhere', isCameraUploadsFolder, inner('x', { folder_type: 'camera_uploads' }), true],
    ['another folder_type wins over the name', isCameraUploadsFolder, root('Camera Uploads', { folder_type: 'downloads' }), false],
    ['a file named like the folder', isCameraUploadsFolder, root('Camera Uploads', { type: 'file' }), false],
    ['web imports at the root', isDownloadsFolder, root('Web Imports'), true],
    ['web imports inside a folder', isDownloadsFolder, inner('Web Imports'), false],
    ['screenshots anywhere', isScreenshotsFolder, inner('Bildschirmfotos'), true],
    ['an empty name', isScreenshotsFolder, inner(''), false],
  ])('%s', (_, fn, entry, want) => expect(fn(entry)).toBe(want))

  it('protects screenshots by name only under camera uploads, by type always', () => {
    const camera = root('Camera Uploads')
    const shots = inner('Screenshots')
    expect(isProtectedSystemFolder(shots)).toBe(false)
    expect(isProtectedSystemFolder(shots, camera)).toBe(true)
    expect(isProtectedSystemFolder(shots, inner('Pictures'), [{ id: null, name: 'My Drive' }, camera])).toBe(true)
    expect(isProtectedSystemFolder(inner('x', { folder_type: 'screenshots' }))).toBe(true)
    expect(isProtectedSystemFolder(root('Web Imports'))).toBe(true)
    expect(isProtectedSystemFolder(null)).toBe(false)
  })
})

describe('capability predicates', () => {
  const file = { id: 5, name: 'a.txt', type: 'text', capabilities: all }
  it('read capabilities and refuse protected folders and the vault', () => {
    expect(canRenameEntry(file)).toBe(true)
    expect(canRenameEntry({ ...file, capabilities: { can_edit: false } })).toBe(false)
    expect(canDeleteEntry({ ...file, capabilities: {} })).toBe(false)
    expect(canRenameEntry(root('Camera Uploads', { capabilities: all }))).toBe(false)
    expect(canMoveEntry(file, { currentSection: 'drive' })).toBe(true)
    expect(canMoveEntry(file, { currentSection: 'vault' })).toBe(false)
    expect(canMoveEntry(file, { selectedEntries: [root('Web Imports')] })).toBe(false)
    expect(canDeleteEntry(file, { selectedEntries: [root('Web Imports')] })).toBe(false)
    expect(isVaultContext(file, { breadcrumbs: [{ id: 3, name: 'v', is_vault: true }] })).toBe(true)
  })

  it.each([
    ['the drive root', null, { currentSection: 'drive', currentFolder: { id: null, name: 'My Drive' } }, true],
    ['the Favorites root', null, { currentSection: 'favorites' }, false],
    ['the Trash, even a writable folder', { id: 3, name: 'x', capabilities: all }, { currentSection: 'trash' }, false],
    ['a folder that allows uploads', { id: 3, name: 'x', capabilities: all }, { currentSection: 'drive' }, true],
    ['a read-only shared folder', { id: 3, name: 'x', capabilities: { can_upload: false } }, { currentSection: 'shared' }, false],
    ['inside the web-imports folder', null, { currentSection: 'drive', currentFolder: root('Web Imports', { capabilities: all }) }, false],
    ['no context at all', null, null, true],
  ])('canUploadTo: %s', (_, entry, context, want) => expect(canUploadTo(entry, context)).toBe(want))
})

describe('formatBytes', () => {
  it.each([
    [0, '0 B'],
    [-5, '0 B'],
    [undefined, '0 B'],
    ['abc', '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [5_242_880, '5 MB'],
    [1024 ** 3, '1 GB'],
    [1024 ** 8, '1 YB'],
    [1024 ** 9, '1024 YB'],
  ])('%s → %s', (size, want) => expect(formatBytes(size)).toBe(want))

  it('honours the decimals', () => expect(formatBytes(1_234_567, 2)).toBe('1.18 MB'))
})

describe('entryDisplayName', () => {
  it.each([
    [{ name: 'notes', extension: 'txt' }, 'notes.txt'],
    [{ name: '.env', extension: 'txt' }, '.env.txt'],
    [{ name: 'a.b', extension: 'c' }, 'a.b'],
    [{ name: 'report', extension: '..pdf ' }, 'report.pdf'],
    [{ name: '', extension: '' }, 'unnamed'],
    [{ name: 'x', extension: '' }, 'x'],
  ])('%o → %s', (entry, want) => expect(entryDisplayName(entry)).toBe(want))
})

describe('findPathInTree', () => {
  const tree = [{ id: null, name: 'My Drive', children: [{ id: 5, name: 'Docs', children: [{ id: '7', name: 'Deep', children: [] }] }] }]
  it('finds ids as text or number, and the root', () => {
    expect(findPathInTree(tree, '5')).toEqual([{ id: null, name: 'My Drive' }, { id: 5, name: 'Docs' }])
    expect(findPathInTree(tree, 7)?.map((c) => c.name)).toEqual(['My Drive', 'Docs', 'Deep'])
    expect(findPathInTree(tree, null)).toEqual([{ id: null, name: 'My Drive' }])
    expect(findPathInTree(tree, 99)).toBeNull()
  })
})

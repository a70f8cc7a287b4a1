import { describe, expect, it } from 'vitest'
import {
  canDeleteEntry,
  canMoveEntry,
  canRenameEntry,
  canUploadTo,
  isCameraUploadsFolder,
  isCameraUploadsName,
  isDownloadsFolder,
  isProtectedSystemFolder,
  isScreenshotsFolder,
  isScreenshotsName,
  isVaultContext,
  isWebImportsName,
  type CapabilityContext,
  type EntryLike,
} from './index'

const all = { can_edit: true, can_delete: true, can_upload: true }
const root = (name: string, extra: Partial<EntryLike> = {}): EntryLike => ({ id: 1, name, type: 'folder', parent_id: null, ...extra })
const inner = (name: string, extra: Partial<EntryLike> = {}): EntryLike => ({ id: 2, name, type: 'folder', parent_id: 9, ...extra })
const file: EntryLike = { id: 5, name: 'a.txt', type: 'text', parent_id: 9, capabilities: all }
const camera = root('Camera Uploads')
const webImports = root('Web Imports', { capabilities: all })
const shots = inner('Screenshots', { capabilities: all })

describe('system folders', () => {
  it.each([
    ['camera uploads by name at the root, any case and spaces', isCameraUploadsFolder, root('  camera UPLOADS '), true],
    ['camera uploads by a localised name', isCameraUploadsFolder, root('Kamera-Uploads'), true],
    ['camera uploads by name inside a folder is ordinary', isCameraUploadsFolder, inner('Camera Uploads'), false],
    ['camera uploads by folder_type anywhere', isCameraUploadsFolder, inner('x', { folder_type: 'camera_uploads' }), true],
    ['another folder_type wins over the name', isCameraUploadsFolder, root('Camera Uploads', { folder_type: 'downloads' }), false],
    ['a file named like the folder', isCameraUploadsFolder, root('Camera Uploads', { type: 'file' }), false],
    ['an entry without a type is judged by its name', isCameraUploadsFolder, { name: 'Camera Uploads' }, true],
    ['a parent id of "" counts as the root', isCameraUploadsFolder, root('Camera Uploads', { parent_id: '' }), true],
    ['web imports at the root', isDownloadsFolder, root('Web Imports'), true],
    ['web imports inside a folder', isDownloadsFolder, inner('Web Imports'), false],
    ['downloads by folder_type inside a folder', isDownloadsFolder, inner('Mine', { folder_type: 'downloads' }), true],
    ['screenshots anywhere', isScreenshotsFolder, inner('Bildschirmfotos'), true],
    ['screenshots by a Japanese name', isScreenshotsFolder, inner('スクリーンショット'), true],
    ['an empty name', isScreenshotsFolder, inner(''), false],
    ['no entry', isScreenshotsFolder, null, false],
  ])('%s', (_, recognise, entry, want) => expect(recognise(entry)).toBe(want))

  it('the name tests alone take no entry and refuse an empty or missing name', () => {
    expect(isCameraUploadsName(' 相机上传 ')).toBe(true)
    expect(isScreenshotsName("Captures d'écran")).toBe(true)
    expect(isWebImportsName('WEB IMPORTS')).toBe(true)
    for (const name of ['', null, undefined]) {
      expect([isCameraUploadsName(name), isScreenshotsName(name), isWebImportsName(name)]).toEqual([false, false, false])
    }
  })

  it.each([
    ['screenshots by name alone', shots, undefined, undefined, false],
    ['screenshots by name under camera uploads', shots, camera, undefined, true],
    ['screenshots by name with camera uploads among the ancestors', shots, inner('Pictures'), [{ id: null, name: 'My Drive' }, camera], true],
    ['screenshots by name under an ordinary folder', shots, inner('Pictures'), [{ id: null, name: 'My Drive' }], false],
    ['screenshots by folder_type, alone', inner('x', { folder_type: 'screenshots' }), undefined, undefined, true],
    ['camera uploads by name at the root', camera, undefined, undefined, true],
    ['web imports by name at the root', webImports, undefined, undefined, true],
    ['another folder_type is never protected, whatever the name', root('Camera Uploads', { folder_type: 'shared' }), undefined, undefined, false],
    ['an ordinary folder', inner('Docs'), camera, [camera], false],
    ['no entry', null, camera, undefined, false],
  ])('protection: %s', (_, entry, parent, ancestors, want) => {
    expect(isProtectedSystemFolder(entry, parent, ancestors)).toBe(want)
  })
})

describe('vault context', () => {
  it.each<[string, EntryLike | null, CapabilityContext | null | undefined, boolean]>([
    ['the entry itself', { ...file, is_vault: true }, undefined, true],
    ['the vault section', file, { currentSection: 'vault' }, true],
    ['the current folder', file, { currentFolder: inner('v', { is_vault: true }) }, true],
    ['an ancestor', file, { breadcrumbs: [null, { id: 3, name: 'v', is_vault: true }] }, true],
    ['a selected entry', file, { selectedEntries: [undefined, { id: 4, is_vault: true }] }, true],
    ['nothing of the vault', file, { currentSection: 'drive', currentFolder: inner('Docs'), breadcrumbs: [], selectedEntries: [] }, false],
    ['no entry and no context', null, null, false],
  ])('%s', (_, entry, context, want) => expect(isVaultContext(entry, context)).toBe(want))
})

describe('capability predicates', () => {
  // A Screenshots folder shown inside Camera Uploads is protected only with
  // that context, so each predicate must judge the entry with it.
  const inCamera: CapabilityContext = { currentSection: 'drive', currentFolder: camera, breadcrumbs: [{ id: null, name: 'My Drive' }, camera] }
  const selectingWebImports: CapabilityContext = { currentSection: 'drive', selectedEntries: [file, webImports] }

  it.each<[string, EntryLike | null, CapabilityContext | null | undefined, [boolean, boolean, boolean]]>([
    // [move, rename, delete]
    ['an ordinary file with every right', file, { currentSection: 'drive' }, [true, true, true]],
    ['an ordinary file without a context', file, undefined, [true, true, true]],
    ['a file without rights still moves', { ...file, capabilities: {} }, undefined, [true, false, false]],
    ['rights that are not exactly true', { ...file, capabilities: { can_edit: 1, can_delete: 'yes' } as never }, undefined, [true, false, false]],
    ['a file in the vault section', file, { currentSection: 'vault' }, [false, true, true]],
    ['a protected folder alone', { ...camera, capabilities: all }, undefined, [false, false, false]],
    ['screenshots in camera uploads', shots, inCamera, [false, false, false]],
    ['screenshots elsewhere', shots, { currentSection: 'drive', currentFolder: inner('Pictures') }, [true, true, true]],
    ['a file while a protected folder is selected too', file, selectingWebImports, [false, true, false]],
    ['no entry', null, { currentSection: 'drive' }, [true, false, false]],
  ])('%s', (_, entry, context, [move, rename, remove]) => {
    expect([canMoveEntry(entry, context), canRenameEntry(entry, context), canDeleteEntry(entry, context)]).toEqual([move, rename, remove])
  })

  it.each<[string, EntryLike | null, CapabilityContext | null, boolean]>([
    ['the drive root', null, { currentSection: 'drive', currentFolder: { id: null, name: 'My Drive' } }, true],
    ['no context at all', null, null, true],
    ['the Favorites root', null, { currentSection: 'favorites' }, false],
    ['the Recents root', null, { currentSection: 'recents' }, false],
    ['the search results', null, { currentSection: 'search' }, false],
    ['the Trash, even a writable folder', { id: 3, name: 'x', capabilities: all }, { currentSection: 'trash' }, false],
    ['the Downloads section, even a writable folder', { id: 3, name: 'x', capabilities: all }, { currentSection: 'downloads' }, false],
    ['a folder that allows uploads', { id: 3, name: 'x', capabilities: all }, { currentSection: 'drive' }, true],
    ['a folder in Shared that allows uploads', { id: 3, name: 'x', capabilities: all }, { currentSection: 'shared' }, true],
    ['a read-only shared folder', { id: 3, name: 'x', capabilities: { can_upload: false } }, { currentSection: 'shared' }, false],
    ['a folder without capabilities', { id: 3, name: 'x' }, { currentSection: 'drive' }, false],
    ['an id of 0 is an entry, not a section root', { id: 0, name: 'x' }, { currentSection: 'drive' }, false],
    ['the web-imports folder as the target', webImports, { currentSection: 'drive' }, false],
    ['inside the web-imports folder', null, { currentSection: 'drive', currentFolder: webImports }, false],
    ['a writable subfolder shown inside the web-imports folder', { id: 3, name: 'x', capabilities: all }, { currentSection: 'drive', currentFolder: webImports }, false],
    ['the current folder is the target when no entry is given', null, { currentSection: 'drive', currentFolder: inner('Docs', { capabilities: all }) }, true],
    ['the given entry wins over a read-only current folder', { id: 3, name: 'x', capabilities: all }, { currentSection: 'drive', currentFolder: inner('Docs') }, true],
  ])('canUploadTo: %s', (_, entry, context, want) => expect(canUploadTo(entry, context)).toBe(want))
})

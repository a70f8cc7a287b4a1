// The drive's system folders. The service marks them with `folder_type`;
// folders made before it did are recognised by their (localised) names.

export interface EntryLike {
  id?: string | number | null
  name?: string | null
  type?: string | null
  folder_type?: string | null
  parent_id?: string | number | null
  is_vault?: boolean | null
  capabilities?: { can_edit?: boolean; can_delete?: boolean; can_upload?: boolean } | null
  [key: string]: unknown
}

const CAMERA_UPLOADS_NAMES = new Set([
  'camera uploads',
  'subidas de cámara',
  "téléversements d'appareil photo",
  'kamera-uploads',
  'caricamenti fotocamera',
  'envios da câmera',
  'カメラアップロード',
  '相机上传',
])

const SCREENSHOTS_NAMES = new Set([
  'screenshots',
  'capturas de pantalla',
  "captures d'écran",
  'bildschirmfotos',
  'schermate',
  'capturas de tela',
  'capturas de ecrã',
  'スクリーンショット',
  '屏幕截图',
])

const WEB_IMPORTS_NAMES = new Set(['web imports'])

function folded(name: string | null | undefined): string {
  return typeof name === 'string' ? name.trim().toLowerCase() : ''
}

export const isCameraUploadsName = (name: string | null | undefined): boolean => CAMERA_UPLOADS_NAMES.has(folded(name))
export const isScreenshotsName = (name: string | null | undefined): boolean => SCREENSHOTS_NAMES.has(folded(name))
export const isWebImportsName = (name: string | null | undefined): boolean => WEB_IMPORTS_NAMES.has(folded(name))

function hasParent(entry: EntryLike): boolean {
  return entry.parent_id !== undefined && entry.parent_id !== null && entry.parent_id !== ''
}

function recognise(
  entry: EntryLike | null | undefined,
  folderType: string,
  byName: (name: string | null | undefined) => boolean,
  rootOnly: boolean,
): boolean {
  if (!entry || typeof entry !== 'object') return false
  if (entry.type !== undefined && entry.type !== null && entry.type !== 'folder') return false
  if (entry.folder_type) return entry.folder_type === folderType
  if (rootOnly && hasParent(entry)) return false
  return byName(entry.name)
}

export const isCameraUploadsFolder = (entry: EntryLike | null | undefined): boolean =>
  recognise(entry, 'camera_uploads', isCameraUploadsName, true)
export const isScreenshotsFolder = (entry: EntryLike | null | undefined): boolean =>
  recognise(entry, 'screenshots', isScreenshotsName, false)
export const isDownloadsFolder = (entry: EntryLike | null | undefined): boolean =>
  recognise(entry, 'downloads', isWebImportsName, true)

const PROTECTED_TYPES = new Set(['camera_uploads', 'downloads', 'screenshots'])

/**
 * Folders the service relies on (camera uploads, screenshots under them, the
 * web-imports folder) cannot be moved, renamed or deleted.
 */
export function isProtectedSystemFolder(
  entry: EntryLike | null | undefined,
  parent?: EntryLike | null,
  ancestors?: ReadonlyArray<EntryLike | null | undefined> | null,
): boolean {
  if (!entry || typeof entry !== 'object') return false
  if (entry.folder_type) return PROTECTED_TYPES.has(entry.folder_type)
  if (isCameraUploadsFolder(entry) || isDownloadsFolder(entry)) return true
  if (!isScreenshotsFolder(entry)) return false
  if (parent && isCameraUploadsFolder(parent)) return true
  return Array.isArray(ancestors) && ancestors.some((a) => isCameraUploadsFolder(a))
}

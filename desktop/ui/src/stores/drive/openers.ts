// The two system folders the sidebar opens: Camera Uploads (found, or made
// at the top of My Drive) and the web imports' downloads folder (asked of
// the service).

import { api, ENDPOINTS } from '../../api/client'
import { isCameraUploadsFolder, type TreeNode } from '../../lib/drive/helpers'
import type { DriveFolder, Id } from '../../lib/drive/normalize'

export interface OpenerHooks {
  /** The folders listed now, the open folder's first. */
  listed(): DriveFolder[][]
  folderTree(): TreeNode[]
  fetchTree(): Promise<TreeNode[]>
  createFolder(name: string, parentId: Id | null): Promise<DriveFolder | null>
  selectFolder(folder: DriveFolder): Promise<void>
}

/** A folder record from the service's answer of a folder, counts as numbers. */
export function folderRecord(d: Record<string, unknown>, defaults: Partial<DriveFolder> = {}): DriveFolder {
  return {
    id: d.id as Id,
    name: String(d.name ?? defaults.name ?? ''),
    type: 'folder',
    ...(d.folder_type !== undefined || defaults.folder_type !== undefined ? { folder_type: (d.folder_type as string | undefined) ?? defaults.folder_type } : {}),
    parent_id: (d.parent_id as Id | null | undefined) ?? defaults.parent_id ?? null,
    parent_name: (d.parent_name as string | undefined) ?? 'My Drive',
    updated_at: d.updated_at as string | undefined,
    files_count: Number(d.files_count ?? 0),
    folders_count: Number(d.folders_count ?? 0),
    items_count: Number(d.items_count ?? 0),
    is_favorite: false,
    ...(d.is_vault !== undefined ? { is_vault: !!d.is_vault } : {}),
  }
}

/** The folder an answer carries: in `data`, else the answer itself. */
export function answerData(body: unknown): Record<string, unknown> | null {
  if (!body || typeof body !== 'object') return null
  const b = body as Record<string, unknown>
  if (b.data && typeof b.data === 'object' && !Array.isArray(b.data)) return b.data as Record<string, unknown>
  return b
}

function findInTree(nodes: TreeNode[], test: (n: TreeNode) => boolean): TreeNode | null {
  for (const n of nodes) {
    if (n.id !== null && test(n)) return n
    const below = findInTree(n.children ?? [], test)
    if (below) return below
  }
  return null
}

export function folderOpeners(h: OpenerHooks) {
  async function openCameraUploadsFolder(): Promise<DriveFolder | null> {
    let found: DriveFolder | null = null
    for (const list of h.listed()) found ??= list.find((f) => isCameraUploadsFolder(f)) ?? null
    if (!found) {
      let tree = h.folderTree()
      if (!tree.length || (tree.length === 1 && !(tree[0].children ?? []).length)) tree = await h.fetchTree()
      const node = findInTree(tree, (n) => isCameraUploadsFolder(n as never))
      if (node) found = { ...(node as object), id: node.id as Id, name: node.name, is_favorite: false } as DriveFolder
    }
    found ??= await h.createFolder('Camera Uploads', null)
    if (!found) return null
    await h.selectFolder(found)
    return found
  }

  async function openDownloadsFolder(): Promise<DriveFolder | null> {
    try {
      const { data } = await api.get(ENDPOINTS.DRIVE.DOWNLOADS_FOLDER)
      const d = answerData(data)
      if (!d || d.id === undefined) return null
      const record = folderRecord(d, { folder_type: 'downloads' })
      await h.selectFolder(record)
      return record
    } catch (error) {
      console.error('Failed to open Downloads folder', error instanceof Error ? error.message : String(error))
      return null
    }
  }

  return { openCameraUploadsFolder, openDownloadsFolder }
}

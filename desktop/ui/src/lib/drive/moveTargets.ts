// The choices of the move dialog: which folders may receive the moved
// entries, the rows a search shows, and the destination line.

import { findPathInTree, type EntryId, type TreeNode } from './helpers'

const key = (id: EntryId | null | undefined) => (id === null || id === undefined ? '' : String(id))

/**
 * The ids (as text) that cannot be a target: every moved folder and every
 * folder below one. Moving a folder into itself or its own subtree would
 * make it unreachable.
 */
export function disabledTargetIds(tree: readonly TreeNode[] | null | undefined, movedIds: ReadonlyArray<EntryId | null | undefined>): Set<string> {
  const moved = new Set(movedIds.map(key).filter((k) => k !== ''))
  const out = new Set<string>()
  const walk = (nodes: readonly TreeNode[] | undefined, inside: boolean) => {
    for (const node of nodes ?? []) {
      if (!node || typeof node !== 'object') continue
      const here = inside || moved.has(key(node.id))
      if (here && key(node.id) !== '') out.add(key(node.id))
      walk(node.children, here)
    }
  }
  walk(tree ?? [], false)
  return out
}

/** The folders the dialog lists under the root row: the children of each top node. */
export function topFolders(tree: readonly TreeNode[] | null | undefined): TreeNode[] {
  return (tree ?? []).flatMap((node) => (node && Array.isArray(node.children) ? node.children : []))
}

export interface SearchRow {
  id: EntryId | null
  name: string
  path: string
  disabled: boolean
}

/**
 * A flat list for a search: the root and every folder whose name or path
 * (names from the top joined by " / ") holds the query, case-insensitively.
 * An empty query lists nothing; the tree shows instead.
 */
export function searchTargets(tree: readonly TreeNode[] | null | undefined, query: string, rootName: string, disabled: ReadonlySet<string>): SearchRow[] {
  const q = query.trim().toLowerCase()
  if (!q) return []
  const rows: SearchRow[] = []
  const matches = (name: string, path: string) => name.toLowerCase().includes(q) || path.toLowerCase().includes(q)
  if (matches(rootName, rootName)) rows.push({ id: null, name: rootName, path: rootName, disabled: false })
  const walk = (nodes: readonly TreeNode[] | undefined, above: string[]) => {
    for (const node of nodes ?? []) {
      if (!node || typeof node !== 'object') continue
      const name = String(node.name ?? '')
      const names = [...above, name]
      const path = names.join(' / ')
      if (matches(name, path)) rows.push({ id: node.id, name, path, disabled: disabled.has(key(node.id)) })
      walk(node.children, names)
    }
  }
  walk(topFolders(tree), [])
  return rows
}

/** The destination line: the root's name, else the target's path, else a generic word. */
export function destinationText(tree: readonly TreeNode[] | null | undefined, target: EntryId | null, rootName: string, unknownName: string): string {
  if (target === null) return rootName
  const path = findPathInTree(tree ?? [], target)
  if (!path) return unknownName
  // The top node stands for the root; it is named as the root is.
  return path.map((c, i) => (i === 0 && (c.id === null || c.id === undefined) ? rootName : c.name)).join(' › ')
}

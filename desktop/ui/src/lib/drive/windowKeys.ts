// The drive manager's keyboard table, menu events and small placement rules,
// as pure functions so that every row can be checked without a window.

export type KeyAction =
  | 'escape'
  | 'quickLook'
  | 'newFolder'
  | 'uploadFolder'
  | 'uploadFiles'
  | 'storageAnalyzer'
  | 'transfers'
  | 'batchRename'
  | 'viewGrid'
  | 'viewList'
  | 'settings'
  | 'refresh'
  | 'selectAll'
  | 'deleteSelection'
  | 'navigateUp'
  | 'openSelected'
  | 'arrowUp'
  | 'arrowDown'
  | 'arrowLeft'
  | 'arrowRight'
  | 'renameSelection'
  | 'toggleSidebar'

export interface KeyLike {
  key: string
  metaKey?: boolean
  ctrlKey?: boolean
  shiftKey?: boolean
  altKey?: boolean
}

export interface KeyState {
  isMac: boolean
  selectedCount: number
  /** exactly one entry is selected and it is a shown file */
  singleSelectedIsFile: boolean
}

export interface KeyDecision {
  action: KeyAction
  /** whether the key's default action is suppressed */
  prevent: boolean
}

/** Text inputs, text areas and editable elements keep their keys. */
export function isTypingTarget(target: unknown): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean; type?: string } | null
  if (!el || typeof el !== 'object') return false
  if (el.isContentEditable) return true
  const tag = String(el.tagName ?? '').toUpperCase()
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true
  if (tag !== 'INPUT') return false
  const type = String(el.type ?? 'text').toLowerCase()
  return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(type)
}

const hit = (action: KeyAction, prevent = true): KeyDecision => ({ action, prevent })

/** The first matching row of the keyboard table, or null. */
export function decideKey(e: KeyLike, s: KeyState): KeyDecision | null {
  const cmd = !!(e.metaKey || e.ctrlKey)
  const shift = !!e.shiftKey
  const alt = !!e.altKey
  const key = e.key
  const lower = key.length === 1 ? key.toLowerCase() : key
  if (key === 'Escape') return hit('escape', false)
  if (key === ' ' || key === 'Spacebar') return s.singleSelectedIsFile && !cmd ? hit('quickLook') : null
  if (cmd) {
    if (shift && lower === 'n') return hit('newFolder')
    if (shift && lower === 'o') return hit('uploadFolder')
    if (!shift && lower === 'o') return hit('uploadFiles')
    if (shift && lower === 's') return hit('storageAnalyzer')
    if (!shift && lower === 't') return hit('transfers')
    if (shift && lower === 'r') return hit('batchRename')
    if (key === '1') return hit('viewGrid')
    if (key === '2') return hit('viewList')
    if (key === ',') return hit('settings')
    if (!shift && lower === 'r') return hit('refresh')
    if (lower === 'a') return hit('selectAll')
  }
  if (key === 'Delete' || (cmd && key === 'Backspace')) return s.selectedCount > 0 ? hit('deleteSelection') : null
  if (cmd && key === 'ArrowUp') return hit('navigateUp')
  if (cmd && key === 'ArrowDown') return hit('openSelected')
  if (alt && !cmd && key === 'ArrowUp') return hit('navigateUp')
  if (!cmd && !alt) {
    if (key === 'ArrowUp') return hit('arrowUp')
    if (key === 'ArrowDown') return hit('arrowDown')
    if (key === 'ArrowLeft') return hit('arrowLeft')
    if (key === 'ArrowRight') return hit('arrowRight')
  }
  if (key === 'F2') return s.selectedCount > 0 ? hit('renameSelection') : null
  if (key === 'Enter') {
    if (s.isMac && !cmd) return s.selectedCount > 0 ? hit('renameSelection') : null
    return hit('openSelected')
  }
  return null
}

/** The second handler: Command+B (either case) or Command+\ toggles the sidebar. */
export function decideSidebarKey(e: KeyLike): KeyDecision | null {
  const cmd = !!(e.metaKey || e.ctrlKey)
  if (cmd && (e.key === 'b' || e.key === 'B' || e.key === '\\')) return hit('toggleSidebar')
  return null
}

export type Id = string | number

/**
 * Where the arrow keys put the cursor: the index to move to, or the
 * first entry when nothing (or nothing known) is under the cursor.
 */
export function arrowTarget(
  list: readonly Id[],
  cursor: Id | null,
  selected: { has(id: Id): boolean; first: Id | null; anchor: Id | null },
  direction: 'up' | 'down' | 'left' | 'right',
  step: number,
): { index: number; fresh: boolean } | null {
  if (list.length === 0) return null
  const indexOf = (id: Id | null) => (id === null ? -1 : list.findIndex((x) => String(x) === String(id)))
  if (selected.first === null) return { index: 0, fresh: true }
  let at = indexOf(cursor)
  if (at < 0 && selected.anchor !== null && selected.has(selected.anchor)) at = indexOf(selected.anchor)
  if (at < 0) at = indexOf(selected.first)
  if (at < 0) return { index: 0, fresh: true }
  const delta = direction === 'right' ? 1 : direction === 'left' ? -1 : direction === 'down' ? step : -step
  return { index: Math.max(0, Math.min(list.length - 1, at + delta)), fresh: false }
}

export const MENU_MARGIN = 10

/**
 * The context menu's corner: at the pointer, moved left and up so that the
 * menu, at the size it is drawn, keeps its margin from the window's right
 * and bottom edges.
 */
export function placeMenu(
  at: { x: number; y: number },
  menu: { width: number; height: number },
  window: { width: number; height: number },
): { x: number; y: number } {
  return {
    x: Math.max(0, Math.min(at.x, window.width - menu.width - MENU_MARGIN)),
    y: Math.max(0, Math.min(at.y, window.height - menu.height - MENU_MARGIN)),
  }
}

/** Remembers the last drop so that one drop reported twice (shell and page) uploads once. */
export function dropDeduper(windowMs = 500, now: () => number = () => Date.now()) {
  let last: { signature: string; at: number } | null = null
  return (signature: string): boolean => {
    const t = now()
    const duplicate = last !== null && last.signature === signature && t - last.at < windowMs
    last = { signature, at: t }
    return !duplicate
  }
}

export function fileBatchSignature(files: ReadonlyArray<{ name: string; size: number; lastModified?: number; webkitRelativePath?: string }>): string {
  return files.map((f) => `${f.webkitRelativePath || f.name}:${f.size}:${f.lastModified ?? 0}`).join('|')
}

export const SORT_MENU_PAYLOADS = ['name', 'date', 'size', 'type'] as const
export const VIEW_MODE_PAYLOADS = ['grid', 'list'] as const

/** The payload of "menu-show-file": an id, or an object with `id` and optional `file`. */
export function showFileRequest(payload: unknown): { id: Id | null; file: Record<string, unknown> | null } {
  if (typeof payload === 'string' || typeof payload === 'number') return { id: payload, file: null }
  if (payload && typeof payload === 'object') {
    const p = payload as { id?: unknown; file?: unknown }
    const file = p.file && typeof p.file === 'object' ? (p.file as Record<string, unknown>) : null
    const id = typeof p.id === 'string' || typeof p.id === 'number' ? p.id : ((file?.id as Id | undefined) ?? null)
    return { id, file }
  }
  return { id: null, file: null }
}

// Small pure helpers that the drive views, the transfer queue and the tray
// popup share. The system-folder rules and capability predicates live in the
// capabilities package so that every surface decides them the same way.

export {
  isCameraUploadsFolder,
  isScreenshotsFolder,
  isDownloadsFolder,
  isCameraUploadsName,
  isScreenshotsName,
  isWebImportsName,
  isProtectedSystemFolder,
  isVaultContext,
  canMoveEntry,
  canRenameEntry,
  canDeleteEntry,
  canUploadTo,
  type EntryLike,
  type CapabilityContext,
} from '@korvantis/capabilities'

export type EntryId = string | number

export interface TreeNode {
  id: EntryId | null
  name: string
  children?: TreeNode[]
  [key: string]: unknown
}

export interface Crumb {
  id: EntryId | null
  name: string
}

function sameId(a: unknown, b: unknown): boolean {
  if (a === null || a === undefined) return b === null || b === undefined
  if (b === null || b === undefined) return false
  return String(a) === String(b)
}

/** Crumbs from a top node down to the node with the id; null when absent. */
export function findPathInTree(nodes: ReadonlyArray<TreeNode> | null | undefined, id: EntryId | null | undefined): Crumb[] | null {
  if (!Array.isArray(nodes)) return null
  for (const node of nodes) {
    if (!node || typeof node !== 'object') continue
    const here: Crumb = { id: node.id ?? null, name: node.name }
    if (sameId(node.id, id)) return [here]
    const below = findPathInTree(node.children, id)
    if (below) return [here, ...below]
  }
  return null
}

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB']

function trimmed(value: number, decimals: number): string {
  const places = Math.max(0, Math.min(20, Math.floor(decimals)))
  const text = value.toFixed(places)
  return places > 0 ? text.replace(/\.?0+$/, '') : text
}

/**
 * The size text of the views. The unit is found by division rather than by
 * logarithms, whose rounding at exact powers of 1,024 differs between engines.
 */
export function formatBytes(size: unknown, decimals = 1): string {
  const n = typeof size === 'number' ? size : typeof size === 'string' && size.trim() !== '' ? Number(size) : NaN
  if (!Number.isFinite(n) || n <= 0) return '0 B'
  if (n < 1024) return `${trimmed(n, 1)} B`
  let rank = 0
  let scaled = n
  while (scaled >= 1024 && rank < UNITS.length - 1) {
    scaled /= 1024
    rank++
  }
  return `${trimmed(scaled, decimals)} ${UNITS[rank]}`
}

/**
 * A size or speed text ("1.5 MB/s") with the decimal sign of the user's
 * language ("1,5 MB/s" in German): the stores keep the point.
 */
export function localDecimals(text: string, locale: string): string {
  const sign = new Intl.NumberFormat(locale).formatToParts(1.5).find((p) => p.type === 'decimal')?.value ?? '.'
  return sign === '.' ? text : text.replace(/(\d)\.(\d)/g, `$1${sign}$2`)
}

/** The name with its extension, as transfers and the tray compare names. */
export function entryDisplayName(entry: { name?: unknown; extension?: unknown } | null | undefined): string {
  const name = typeof entry?.name === 'string' ? entry.name : ''
  const extension = typeof entry?.extension === 'string' ? entry.extension.replace(/^\.+/, '').trim() : ''
  if (!extension) return name || 'unnamed'
  const dot = name.lastIndexOf('.')
  if (dot > 0 && dot < name.length - 1) return name
  return `${name}.${extension}`
}

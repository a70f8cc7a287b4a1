// New names for a batch rename, by mode.

export type RenameMode = 'pattern' | 'replace' | 'prefix_suffix'

export interface RenameOptions {
  mode: RenameMode
  baseName: string
  startNumber: number
  find: string
  replace: string
  prefix: string
  suffix: string
}

export interface RenameItem {
  id: string | number
  name: string
  size?: unknown
  extension?: unknown
}

function split(item: RenameItem): { stem: string; ext: string } {
  const dot = item.name.lastIndexOf('.')
  const hasShape = item.size !== undefined || item.extension !== undefined
  if (dot > 0 && hasShape) return { stem: item.name.slice(0, dot), ext: item.name.slice(dot) }
  return { stem: item.name, ext: '' }
}

export function renamed(item: RenameItem, position: number, o: RenameOptions): string {
  const { stem, ext } = split(item)
  let next: string
  if (o.mode === 'pattern') {
    const n = Math.max(1, Math.floor(o.startNumber) || 1) + position
    next = `${o.baseName}_${String(n).padStart(3, '0')}${ext}`
  } else if (o.mode === 'replace') next = o.find ? item.name.split(o.find).join(o.replace) : item.name
  else next = `${o.prefix}${stem}${o.suffix}${ext}`
  next = next.trim()
  return next === '' ? item.name : next
}

export function previewRename(items: readonly RenameItem[], o: RenameOptions) {
  return items.map((item, p) => ({ id: item.id, current: item.name, next: renamed(item, p, o) }))
}

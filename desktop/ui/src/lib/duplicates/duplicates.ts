// Duplicate groups as the service pages them: the query of a page, the
// filters that exclude each other, the page's meta and the batch body.

import type { DriveFile } from '../drive/normalize'

export type Phase = 'checksum' | 'thumbnail' | 'visual'
export type DuplicateSort = 'size_desc' | 'count_desc' | 'newest' | 'oldest'
export type BatchAction = 'keep_oldest' | 'delete_newest' | 'purge'

export const PHASES: readonly Phase[] = ['checksum', 'thumbnail', 'visual']
export const SORTS: readonly DuplicateSort[] = ['size_desc', 'count_desc', 'newest', 'oldest']
export const PER_PAGE = 10

export type DuplicateEntry = DriveFile & { parent_name?: string | null }

export interface DuplicateGroup {
  checksum: string
  phase: Phase
  count: number
  reclaimable_size: number
  original: DuplicateEntry | null
  duplicates: DuplicateEntry[]
}

export interface PageMeta {
  current_page: number
  last_page: number
  per_page: number
  total: number
  reclaimable_bytes: number
}

export interface Filters {
  diffName: boolean
  sameName: boolean
  diffFolder: boolean
}

export const DEFAULT_FILTERS: Filters = { diffName: true, sameName: false, diffFolder: false }

/** Toggles one filter; "different names" and "same name" exclude each other. */
export function toggleFilter(filters: Filters, which: keyof Filters): Filters {
  const next = { ...filters, [which]: !filters[which] }
  if (which === 'diffName' && next.diffName) next.sameName = false
  if (which === 'sameName' && next.sameName) next.diffName = false
  return next
}

export function pageQuery(state: { phase: Phase; sort: DuplicateSort; filters: Filters }, page: number): Record<string, string | number> {
  const flag = (on: boolean) => (on ? 1 : 0)
  return {
    phase: state.phase,
    sort: state.sort,
    filter_diff_name: flag(state.filters.diffName),
    filter_same_name: flag(state.filters.sameName),
    filter_diff_folder: flag(state.filters.diffFolder),
    page,
    per_page: PER_PAGE,
  }
}

const num = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback)

/** The groups and meta of an answer; absent meta fields take their defaults. */
export function pageOf(body: unknown, page: number): { groups: DuplicateGroup[]; meta: PageMeta } {
  const b = (body && typeof body === 'object' ? body : {}) as { data?: unknown; meta?: Record<string, unknown> }
  const groups = Array.isArray(b.data)
    ? (b.data as DuplicateGroup[]).filter((g) => g && typeof g.checksum === 'string').map((g) => ({ ...g, duplicates: Array.isArray(g.duplicates) ? g.duplicates : [] }))
    : []
  const m = b.meta ?? {}
  return {
    groups,
    meta: {
      current_page: num(m.current_page, page),
      last_page: num(m.last_page, 1),
      per_page: num(m.per_page, PER_PAGE),
      total: num(m.total, 0),
      reclaimable_bytes: num(m.reclaimable_bytes, 0),
    },
  }
}

export function shortChecksum(checksum: string): string {
  return checksum.length > 16 ? `${checksum.slice(0, 16)}...` : checksum
}

/** The batch body of the selected groups, all under the dialog's current phase. */
export function batchBody(action: BatchAction, selected: Iterable<string>, phase: Phase) {
  return { action, groups: [...selected].map((checksum) => ({ checksum, phase })) }
}

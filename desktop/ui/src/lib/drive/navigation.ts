// What the navigation surfaces show: which crumbs fit the bar, how full the
// storage meter is, and how long ago something happened.

import type { Crumb } from './helpers'
import { relativeTime as sharedRelativeTime } from '../relativeTime'

export interface PlacedCrumb {
  crumb: Crumb
  /** Its index in the full list, which drops and clicks report. */
  index: number
}

export interface CrumbLayout {
  shown: PlacedCrumb[]
  /** The crumbs behind the "More Options" button; empty when all fit. */
  hidden: PlacedCrumb[]
  /** Where the button stands among the shown crumbs (after this many). */
  moreAfter: number
}

const ALL_FIT = 4

/** Up to four crumbs all show; beyond that the first and the last two do. */
export function collapseCrumbs(crumbs: readonly Crumb[]): CrumbLayout {
  const placed = crumbs.map((crumb, index) => ({ crumb, index }))
  if (placed.length <= ALL_FIT) return { shown: placed, hidden: [], moreAfter: -1 }
  return { shown: [placed[0], ...placed.slice(-2)], hidden: placed.slice(1, -2), moreAfter: 1 }
}

/** A storage limit the account does not state counts as 100 GiB. */
export const DEFAULT_STORAGE_LIMIT = 107_374_182_400

export type MeterTone = 'accent' | 'warning' | 'danger'

export interface StorageMeterState {
  used: number
  limit: number
  percent: number
  tone: MeterTone
}

const bytes = (v: unknown) => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN
  return Number.isFinite(n) ? n : 0
}

export function storageMeter(user: { used_storage?: unknown; storage_limit?: unknown } | null | undefined): StorageMeterState {
  const used = Math.max(0, bytes(user?.used_storage))
  const stated = bytes(user?.storage_limit)
  const limit = stated === 0 ? DEFAULT_STORAGE_LIMIT : stated
  const percent = limit <= 0 ? 0 : Math.min(100, Math.round((used / limit) * 100))
  const tone: MeterTone = percent >= 95 ? 'danger' : percent >= 80 ? 'warning' : 'accent'
  return { used, limit, percent, tone }
}

/** The colour of a storage bar by how full the account is. */
export const METER_BAR_CLASS: Record<MeterTone, string> = { danger: 'bg-rose-500', warning: 'bg-amber-400', accent: 'bg-primary' }

/**
 * The shared relative-time text for a time as the service or the sync
 * manifest writes it (ISO text, milliseconds or a date).
 */
export function relativeTime(time: string | number | Date | null | undefined, now: number = Date.now(), locale?: string): string {
  if (time === null || time === undefined || time === '') return ''
  const at = time instanceof Date ? time.getTime() : typeof time === 'number' ? time : Date.parse(time)
  return sharedRelativeTime(Number.isFinite(at) ? at : null, now, locale)
}

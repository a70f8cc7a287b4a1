// The drive in the file manager as the core reports it
// (get_file_provider_status), read defensively: anything the answer lacks or
// holds in another form counts as "nothing to show".

export type MountState = 'none' | 'starting' | 'mounted' | 'restarting' | 'failed'

/**
 * Why, as the core says it: a code the page puts into the user's words, what
 * goes into them, and the core's English sentence for a code the page does
 * not know.
 */
export interface Reason {
  reason: string
  reasonCode: string
  reasonDetail: string
}

export interface FailedUpload extends Reason {
  path: string
  failures: number
}

export interface MountStatus extends Reason {
  state: MountState
  mountPoint: string
  pendingUploads: number
  failedUploads: FailedUpload[]
}

const STATES: readonly MountState[] = ['none', 'starting', 'mounted', 'restarting', 'failed']

const text = (v: unknown): string => (typeof v === 'string' ? v : '')
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0)

const reasonOf = (r: Record<string, unknown>): Reason => ({
  reason: text(r.reason),
  reasonCode: text(r.reasonCode),
  reasonDetail: text(r.reasonDetail),
})

export function parseMountStatus(raw: unknown): MountStatus | null {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null
  const r = raw as Record<string, unknown>
  const state = STATES.find((s) => s === r.state)
  if (!state) return null
  const failedUploads = (Array.isArray(r.failedUploads) ? r.failedUploads : [])
    .filter((f): f is Record<string, unknown> => !!f && typeof f === 'object' && typeof (f as { path?: unknown }).path === 'string')
    .map((f) => ({ path: text(f.path), ...reasonOf(f), failures: count(f.failures) }))
  return { state, ...reasonOf(r), mountPoint: text(r.mountPoint), pendingUploads: count(r.pendingUploads), failedUploads }
}

/** The last part of a path in the drive: what the user knows the file by. */
export function fileName(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || path
}

/** The first `max` names and how many more there are. */
export function namesOf(failed: FailedUpload[], max = 3): { shown: string[]; more: number } {
  const names = failed.map((f) => fileName(f.path))
  return { shown: names.slice(0, max), more: Math.max(0, names.length - max) }
}

/** Paths failing now that were not failing in `known`; `known` takes the current ones. */
export function newlyFailed(known: Set<string>, failed: FailedUpload[]): FailedUpload[] {
  const fresh = failed.filter((f) => !known.has(f.path))
  known.clear()
  for (const f of failed) known.add(f.path)
  return fresh
}

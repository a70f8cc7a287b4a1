// Deciding what a pass does. One row per path of (remote, manifest entry,
// local item); each row gives at most one action. Pure: no I/O, no clock.
//
// The invariant: a file that is not known to be synced and unchanged is never
// deleted, on either side.

import type {
  DriveEntry,
  LocalScanItem,
  RemoteTreeItem,
  SafetyBrakeSettings,
  ScanResult,
  SyncDirection,
  SyncManifestEntry,
} from './types'

export const MTIME_TOLERANCE_MS = 2000

export type SyncAction =
  | { kind: 'createLocalFolder'; key: string; remote: DriveEntry }
  | { kind: 'createRemoteFolder'; key: string; local: LocalScanItem }
  | { kind: 'adopt'; key: string; remote: DriveEntry; local: LocalScanItem }
  | { kind: 'refreshEntry'; key: string; remote: DriveEntry; local: LocalScanItem }
  | { kind: 'forget'; key: string }
  /** `expect` is what may be replaced: null means nothing may stand at the path. */
  | { kind: 'download'; key: string; remote: DriveEntry; expect: LocalScanItem | null }
  /** `replaces` is the drive entry the new content takes the place of. */
  | { kind: 'upload'; key: string; local: LocalScanItem; replaces: DriveEntry | null }
  | { kind: 'conflict'; key: string; remote: DriveEntry; local: LocalScanItem }
  | { kind: 'moveRemote'; from: string; to: string; entry: SyncManifestEntry; remote: DriveEntry; local: LocalScanItem }
  | { kind: 'deleteRemote'; key: string; entry: SyncManifestEntry; remote: DriveEntry }
  | { kind: 'deleteLocal'; key: string; entry: SyncManifestEntry; expect: LocalScanItem }

export type HeldReason = 'unknown' | 'ignored' | 'nameClash' | 'typeChange' | 'notSelected' | 'bothChanged'

export interface Held {
  key: string
  why: HeldReason
}

export type Plan =
  | { kind: 'skip'; why: 'listingIncomplete' | 'rootOrMarkerMissing' }
  | { kind: 'brake'; count: number; totalBefore: number; deletedPaths: string[] }
  | { kind: 'run'; actions: SyncAction[]; held: Held[] }

export interface PlanInput {
  tree: { kind: 'root' } | { kind: 'pair'; direction: SyncDirection }
  listing: { items: RemoteTreeItem[]; complete: boolean }
  scan: ScanResult
  /** This tree's entries, keyed by the path inside the tree. */
  entries: Map<string, SyncManifestEntry>
  /** Whether the local folder and (for the root) its marker are there. */
  rootPresent: boolean
  selective?: { excludedRootFolderNames: ReadonlySet<string> }
  safetyBrake?: SafetyBrakeSettings
  /** Set once after the user confirmed a held mass deletion. */
  brakeOverride?: boolean
  isIgnored(key: string): boolean
}

interface Row {
  key: string
  remote?: DriveEntry
  entry?: SyncManifestEntry
  local?: LocalScanItem
}

export function isRemoteFolder(entry: DriveEntry): boolean {
  if (entry.type === 'folder') return true
  const counted = 'folders_count' in entry || 'files_count' in entry
  return counted && !('extension' in entry) && !(typeof entry.size === 'number' && entry.size > 0)
}

const parentOf = (key: string) => {
  const i = key.lastIndexOf('/')
  return i < 0 ? '' : key.slice(0, i)
}
const baseName = (key: string) => key.slice(key.lastIndexOf('/') + 1)
const depthOf = (key: string) => key.split('/').length
const foldKey = (key: string) => `${parentOf(key)}/${baseName(key).normalize('NFC').toLowerCase()}`

export function localChanged(entry: SyncManifestEntry | undefined, local: LocalScanItem): boolean {
  if (!entry) return true
  if (local.isFolder) return false
  return Math.abs(local.mtime - entry.localMtime) > MTIME_TOLERANCE_MS || local.size !== entry.localSize
}

export function remoteChanged(entry: SyncManifestEntry | undefined, remote: DriveEntry): boolean {
  if (!entry) return false
  if (entry.remoteId !== null && entry.remoteId !== undefined && String(entry.remoteId) !== String(remote.id)) return true
  if (isRemoteFolder(remote)) return false
  return (entry.remoteUpdatedAt ?? '') !== (remote.updated_at ?? '')
}

const isSynced = (e: SyncManifestEntry | undefined): e is SyncManifestEntry => !!e && e.status === 'synced'

export function planPass(input: PlanInput): Plan {
  const { tree, listing, scan, entries } = input
  if (!input.rootPresent && entries.size > 0) return { kind: 'skip', why: 'rootOrMarkerMissing' }
  if (!listing.complete) return { kind: 'skip', why: 'listingIncomplete' }

  const direction: SyncDirection = tree.kind === 'pair' ? tree.direction : 'two_way'
  const rows = new Map<string, Row>()
  const row = (key: string) => {
    let r = rows.get(key)
    if (!r) rows.set(key, (r = { key }))
    return r
  }
  const clashes = new Set<string>()
  for (const item of listing.items) {
    const r = row(item.relPath)
    if (r.remote) clashes.add(item.relPath)
    else r.remote = item.entry
  }
  for (const item of scan.items) row(item.relativePath).local = item
  for (const [key, entry] of entries) row(key).entry = entry
  // An unreadable path is a row of its own, so the folder holding it is never
  // taken for empty.
  for (const key of scan.unknown) if (key) row(key)

  // -- rows left out of every decision -------------------------------------
  const unknown = scan.unknown
  const allUnknown = unknown.includes('')
  const unknownSet = new Set(unknown)
  const underUnknown = (key: string) => {
    if (allUnknown) return true
    for (let k = key; k; k = parentOf(k)) if (unknownSet.has(k)) return true
    return false
  }
  const held: Held[] = []
  const heldKeys = new Set<string>()
  const hold = (key: string, why: HeldReason) => {
    held.push({ key, why })
    heldKeys.add(key)
  }
  // The drive keeps names in composed form and tells them apart without
  // regard to case. A local name that would land on the same drive name as
  // another path of its folder, or that the drive would store in another form,
  // cannot go up without taking another's place.
  const folded = new Map<string, string[]>()
  for (const r of rows.values()) {
    const f = foldKey(r.key)
    const list = folded.get(f)
    if (list) list.push(r.key)
    else folded.set(f, [r.key])
  }
  const clashesLocally = (r: Row) =>
    !!r.local && !r.remote && (baseName(r.key).normalize('NFC') !== baseName(r.key) || folded.get(foldKey(r.key))!.length > 1)
  for (const r of rows.values()) {
    const k = r.key
    if (underUnknown(k)) hold(k, 'unknown')
    else if (input.isIgnored(k)) hold(k, 'ignored')
    else if (clashes.has(k) || clashesLocally(r)) hold(k, 'nameClash')
    else if (input.selective && isUnselected(k, r, input.selective.excludedRootFolderNames)) hold(k, 'notSelected')
    else if (r.remote && r.local && isRemoteFolder(r.remote) !== r.local.isFolder) hold(k, 'typeChange')
  }
  // Beneath a held folder nothing is decided either (a clash or type change
  // on a folder makes its contents ambiguous as well).
  const heldFolder = [...heldKeys]
  if (heldFolder.length) {
    const prefixes = new Set(heldFolder)
    for (const r of rows.values()) {
      if (heldKeys.has(r.key)) continue
      for (let k = parentOf(r.key); k; k = parentOf(k)) {
        if (prefixes.has(k)) {
          hold(r.key, 'unknown')
          break
        }
      }
    }
  }
  const live = [...rows.values()].filter((r) => !heldKeys.has(r.key))

  // -- moves, found before any deletion ---------------------------------------
  const actions: SyncAction[] = []
  const consumed = new Set<string>()
  if (direction === 'two_way' && tree.kind === 'root') detectMoves(live, rows, consumed, actions)

  // -- the safety brake (root only) --------------------------------------------
  if (tree.kind === 'root' && input.safetyBrake?.enabled && !input.brakeOverride) {
    // Paths missing here that the pass would delete on the drive: moved
    // ones and ones changed on the drive since (downloaded again) are not.
    const deleted = live
      .filter((r) => r.remote && !r.local && isSynced(r.entry) && !consumed.has(r.key) && !remoteChanged(r.entry, r.remote))
      .map((r) => r.key)
    const total = entries.size
    const b = input.safetyBrake
    if (deleted.length > 0 && total > 0) {
      if (deleted.length >= b.maxDeletedFilesThreshold || (deleted.length / total) * 100 >= b.maxDeletedPercentThreshold) {
        return { kind: 'brake', count: deleted.length, totalBefore: total, deletedPaths: deleted }
      }
    }
  }

  // -- one decision per row ------------------------------------------------------
  const decided = new Map<string, SyncAction | null>()
  const folders: Row[] = []
  for (const r of live) {
    if (consumed.has(r.key)) continue
    const isFolder = r.remote ? isRemoteFolder(r.remote) : r.local ? r.local.isFolder : !!r.entry?.isFolder
    if (isFolder && ((r.remote && !r.local) || (!r.remote && r.local))) {
      folders.push(r) // decided below, once their contents are
      continue
    }
    decided.set(r.key, decideRow(r, direction))
  }

  // A folder missing on one side goes only when everything below it goes too.
  const children = new Map<string, string[]>()
  for (const r of rows.values()) {
    const p = parentOf(r.key)
    if (r.key === p) continue
    let list = children.get(p)
    if (!list) children.set(p, (list = []))
    list.push(r.key)
  }
  folders.sort((a, b) => depthOf(b.key) - depthOf(a.key))
  for (const r of folders) {
    const goes = (kind: 'deleteRemote' | 'deleteLocal') =>
      (children.get(r.key) ?? []).every((c) => {
        if (consumed.has(c)) return kind === 'deleteRemote' ? !rows.get(c)!.local : false
        if (heldKeys.has(c)) return false
        const a = decided.get(c)
        return a === null ? !rows.get(c)!.local && !rows.get(c)!.remote : a?.kind === kind || a?.kind === 'forget'
      })
    let action: SyncAction | null = null
    if (r.remote && !r.local) {
      if (direction === 'upload_only') action = null
      else if (isSynced(r.entry) && direction === 'two_way' && goes('deleteRemote'))
        action = { kind: 'deleteRemote', key: r.key, entry: r.entry, remote: r.remote }
      else action = { kind: 'createLocalFolder', key: r.key, remote: r.remote }
    } else if (r.local && !r.remote) {
      if (direction === 'download_only') action = null
      else if (isSynced(r.entry) && r.entry.remoteId != null && direction === 'two_way' && goes('deleteLocal'))
        action = { kind: 'deleteLocal', key: r.key, entry: r.entry, expect: r.local }
      else action = { kind: 'createRemoteFolder', key: r.key, local: r.local }
    }
    decided.set(r.key, action)
  }

  for (const a of decided.values()) if (a) actions.push(a)
  return { kind: 'run', actions, held }
}

function isUnselected(key: string, r: Row, excluded: ReadonlySet<string>): boolean {
  const top = key.split('/')[0]
  if (excluded.has(top.toLowerCase())) return true
  // Files at the top of the drive are not synced in selective mode, on either side.
  if (!key.includes('/')) {
    const folder = r.remote ? isRemoteFolder(r.remote) : r.local ? r.local.isFolder : !!r.entry?.isFolder
    return !folder
  }
  return false
}

/** A file row, or a folder present on both sides or on neither. */
function decideRow(r: Row, direction: SyncDirection): SyncAction | null {
  const { key, remote, entry, local } = r
  if (remote && local) {
    if (local.isFolder) {
      if (!entry) return direction === 'upload_only' ? null : { kind: 'adopt', key, remote, local }
      if (String(entry.remoteId) !== String(remote.id) || entry.status !== 'synced')
        return { kind: 'refreshEntry', key, remote, local }
      return null
    }
    if (!entry) {
      if (direction === 'upload_only') return null
      if (typeof remote.size === 'number' && remote.size === local.size) return { kind: 'adopt', key, remote, local }
      // Two different files under one name: both are kept.
      return direction === 'two_way' ? { kind: 'conflict', key, remote, local } : { kind: 'download', key, remote, expect: null }
    }
    // After a failed transfer neither side is known to match the record:
    // both count as changed, so nothing is overwritten on either side.
    const failed = entry.status !== 'synced'
    const lc = localChanged(entry, local) || failed
    const rc = remoteChanged(entry, remote) || failed
    if (direction === 'upload_only') return null
    if (direction === 'download_only') {
      if (rc && !lc) return { kind: 'download', key, remote, expect: local }
      return null
    }
    if (lc && rc) return { kind: 'conflict', key, remote, local }
    if (rc) return { kind: 'download', key, remote, expect: local }
    if (lc) return { kind: 'upload', key, local, replaces: remote }
    return null
  }
  if (remote) {
    // Not here locally.
    if (direction === 'upload_only') return null
    if (isSynced(entry) && !remoteChanged(entry, remote)) {
      return direction === 'two_way' ? { kind: 'deleteRemote', key, entry, remote } : null
    }
    if (isRemoteFolder(remote)) return { kind: 'createLocalFolder', key, remote }
    return { kind: 'download', key, remote, expect: null }
  }
  if (local) {
    // Not on the drive.
    if (direction === 'download_only') return null
    if (isSynced(entry) && entry.remoteId != null && !localChanged(entry, local)) {
      return direction === 'two_way' ? { kind: 'deleteLocal', key, entry, expect: local } : null
    }
    if (local.isFolder) return { kind: 'createRemoteFolder', key, local }
    return { kind: 'upload', key, local, replaces: null }
  }
  return entry ? { kind: 'forget', key } : null
}

// -- move detection ----------------------------------------------------------------

/**
 * A path new locally whose content was synced at a path now missing locally is
 * a move: one request on the drive instead of an upload and a deletion.
 * Folders are matched by their contents (every synced file below the old path
 * stands below the new one with its size and modification time); files by
 * size and modification time, a same name deciding between several. Only a
 * single clear candidate counts.
 */
function detectMoves(live: Row[], rows: Map<string, Row>, consumed: Set<string>, actions: SyncAction[]): void {
  const sources = live.filter(
    (r) => r.remote && r.entry && !r.local && isSynced(r.entry) && !remoteChanged(r.entry, r.remote),
  )
  const targets = live.filter((r) => r.local && !r.remote && !r.entry)
  if (!sources.length || !targets.length) return

  const under = (prefix: string) => {
    const out: Row[] = []
    for (const r of rows.values()) if (r.key.startsWith(prefix + '/')) out.push(r)
    return out
  }
  const consumeTree = (from: string, to: string) => {
    consumed.add(from)
    consumed.add(to)
    for (const r of under(from)) if (r.entry) consumed.add(r.key)
    for (const r of under(to)) {
      const old = rows.get(from + r.key.slice(to.length))
      if (old?.entry && r.local && !r.remote && !r.entry) consumed.add(r.key)
    }
  }

  // Folders first, outermost first: a moved folder carries its contents.
  const folderSources = sources.filter((r) => r.entry!.isFolder)
  const folderTargets = targets.filter((r) => r.local!.isFolder).sort((a, b) => depthOf(a.key) - depthOf(b.key))
  if (folderSources.length && folderTargets.length) {
    const signature = (prefix: string, side: 'entry' | 'local') => {
      const parts: string[] = []
      for (const r of under(prefix)) {
        const rel = r.key.slice(prefix.length + 1)
        if (side === 'entry' && r.entry && !r.local) parts.push(`${rel}|${r.entry.isFolder ? 'd' : `${r.entry.localSize}@${seconds(r.entry.localMtime)}`}`)
        if (side === 'local' && r.local && !r.remote && !r.entry) parts.push(`${rel}|${r.local.isFolder ? 'd' : `${r.local.size}@${seconds(r.local.mtime)}`}`)
      }
      return parts.sort().join('\n')
    }
    const bySig = new Map<string, Row[]>()
    for (const s of folderSources) {
      const sig = signature(s.key, 'entry')
      if (!sig) continue
      let list = bySig.get(sig)
      if (!list) bySig.set(sig, (list = []))
      list.push(s)
    }
    for (const t of folderTargets) {
      if (consumed.has(t.key)) continue
      const sig = signature(t.key, 'local')
      const candidates = (bySig.get(sig) ?? []).filter((s) => !consumed.has(s.key) && !t.key.startsWith(s.key + '/'))
      const named = candidates.filter((s) => baseName(s.key) === baseName(t.key))
      const pick = named.length === 1 ? named[0] : candidates.length === 1 ? candidates[0] : null
      if (!sig || !pick) continue
      actions.push({ kind: 'moveRemote', from: pick.key, to: t.key, entry: pick.entry!, remote: pick.remote!, local: t.local! })
      consumeTree(pick.key, t.key)
    }
  }

  const fileSources = sources.filter((r) => !r.entry!.isFolder && !consumed.has(r.key))
  const bySize = new Map<number, Row[]>()
  for (const s of fileSources) {
    let list = bySize.get(s.entry!.localSize)
    if (!list) bySize.set(s.entry!.localSize, (list = []))
    list.push(s)
  }
  for (const t of targets) {
    if (t.local!.isFolder || consumed.has(t.key)) continue
    const candidates = (bySize.get(t.local!.size) ?? []).filter((s) => !consumed.has(s.key))
    const sameTime = (s: Row) => Math.abs(s.entry!.localMtime - t.local!.mtime) <= MTIME_TOLERANCE_MS
    // A move keeps the file's modification time; a new file that merely has
    // the old one's name and size does not, and must be uploaded.
    const timed = candidates.filter(sameTime)
    const named = timed.filter((s) => baseName(s.key) === baseName(t.key))
    const pick = named.length === 1 ? named[0] : named.length === 0 ? single(timed) : null
    if (!pick) continue
    actions.push({ kind: 'moveRemote', from: pick.key, to: t.key, entry: pick.entry!, remote: pick.remote!, local: t.local! })
    consumed.add(pick.key)
    consumed.add(t.key)
  }
}

const seconds = (ms: number) => Math.round(ms / 1000)
const single = <T>(list: T[]): T | null => (list.length === 1 ? list[0] : null)

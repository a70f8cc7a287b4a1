// The sync record: settings and the last synced state per path, kept in local
// storage and, while a root is set, in the root's hidden folder.

import { legacySetupOwner, MANIFEST_STORAGE_KEY } from '../accounts'
import { safeStorage, type SafeStorage } from '../storage'
import type { SyncFs } from './ports'
import type {
  ConflictStrategy,
  FolderPair,
  Id,
  SafetyBrakeSettings,
  SyncManifest,
  SyncManifestEntry,
  SyncMode,
} from './types'

export { MANIFEST_STORAGE_KEY }
/** Where an account's record is kept in local storage. */
export const syncRecordKey = (account: string) => `${MANIFEST_STORAGE_KEY}:${account}`
export const SYNC_DIR = '.korvantis_sync'
export const MANIFEST_FILE = 'manifest.json'
export const ROOT_MARKER = '.korvantis_root'
export const ROOT_MARKER_TEXT = 'korvantis_mount_marker'
/** Replacements in progress, apart from the record: small, so it is written before each step that needs it. */
export const INTENTS_FILE = 'intents.json'
/** When the last pass ran, apart from the record: a pass that changed nothing writes only this. */
export const LAST_SYNC_FILE = 'last_sync.json'
/**
 * Beside the record in local storage, small enough to be kept whatever the
 * record's size: when the last pass ran, and whether the record held entries
 * of the root (so a record the storage dropped is not taken for one without).
 */
export const lastSyncKey = (account: string) => `${syncRecordKey(account)}:last_sync`

export const BUILTIN_IGNORE_PATTERNS = [
  '.DS_Store',
  'Thumbs.db',
  'desktop.ini',
  '*.tmp',
  '*.crdownload',
  '*.part',
  '.korvantis_trash/**',
  '.korvantis_sync/**',
  '.git/**',
  'node_modules/**',
] as const

// Inside a pass, saves are folded into one this often at least; a large
// record waits longer between saves, so writing it stays a small share of the pass.
const BATCH_SAVE_MS = 1000
const SAVE_SHARE = 10
/** Within a batch the copy in the sync folder, which crosses the bridge whole, is written at most this often. */
const BATCH_FILE_COPY_MS = 5000

export const DEFAULT_SAFETY_BRAKE: SafetyBrakeSettings = {
  enabled: true,
  maxDeletedFilesThreshold: 10,
  maxDeletedPercentThreshold: 50,
}

export function normalizeRelativePath(path: string): string {
  return path.replace(/\\/g, '/').replace(/^\/+/, '').replace(/\/+$/, '').trim()
}

export function trimTrailingSlashes(path: string): string {
  const trimmed = path.replace(/\/+$/, '')
  return trimmed === '' && path.startsWith('/') ? '/' : trimmed
}

export function freshManifest(root: string | null = null): SyncManifest {
  return {
    version: 1,
    syncEnabled: true,
    syncRootPath: root,
    syncMode: 'all',
    selectedFolderIds: [],
    folderPairs: [],
    ignorePatterns: [],
    conflictStrategy: 'keep_both',
    wizardCompleted: false,
    maxConcurrentTransfers: 3,
    safetyBrake: { ...DEFAULT_SAFETY_BRAKE },
    lastFullSyncAt: null,
    entries: {},
  }
}

const BUILTIN_SET = new Set<string>(BUILTIN_IGNORE_PATTERNS)

function withoutBuiltins(patterns: unknown): string[] {
  if (!Array.isArray(patterns)) return []
  return patterns.filter((p): p is string => typeof p === 'string' && !BUILTIN_SET.has(p.trim()))
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** A fresh record overlaid with a stored one, its lists and map cleaned. */
function overlay(stored: Record<string, unknown>, root: string | null): SyncManifest {
  const result = { ...freshManifest(root), ...stored } as SyncManifest
  result.folderPairs = Array.isArray(stored.folderPairs) ? (stored.folderPairs as FolderPair[]) : []
  result.ignorePatterns = withoutBuiltins(stored.ignorePatterns)
  const entries = isRecord(stored.entries) ? stored.entries : {}
  // Keys are normalised on read as on write, so a hand-edited or older file
  // cannot hold two keys for one path.
  result.entries = {}
  for (const [key, entry] of Object.entries(entries)) {
    if (!isRecord(entry)) continue
    const k = normalizeRelativePath(key)
    result.entries[k] = { ...(entry as unknown as SyncManifestEntry), relativePath: k }
  }
  return result
}

// -- ignore rules ------------------------------------------------------------

const LITERAL = new Set(['.', '+', '^', '$', '{', '}', '(', ')', '|', '[', ']', '\\'])

export function globToRegex(pattern: string): RegExp {
  const p = pattern.trim().toLowerCase()
  let out = ''
  for (let i = 0; i < p.length; i++) {
    const c = p[i]
    if (c === '*' && p[i + 1] === '*' && p[i + 2] === '/') {
      out += '(?:.*/)?'
      i += 2
    } else if (c === '*' && p[i + 1] === '*') {
      out += '.*'
      i += 1
    } else if (c === '*') out += '[^/]*'
    else if (c === '?') out += '[^/]'
    else if (LITERAL.has(c)) out += '\\' + c
    else out += c
  }
  return new RegExp(`^${out}$`, 'i')
}

const regexCache = new Map<string, RegExp | null>()

function cachedRegex(pattern: string): RegExp | null {
  let r = regexCache.get(pattern)
  if (r === undefined) {
    try {
      r = globToRegex(pattern)
    } catch {
      r = null
    }
    if (regexCache.size > 1000) regexCache.clear()
    regexCache.set(pattern, r)
  }
  return r
}

type PathTest = (p: string, segments: string[], last: string) => boolean

/** One pattern as a test of a lower-case path, its segments and its last segment. */
function compilePattern(pattern: string): PathTest {
  if (pattern.startsWith('*.')) {
    const x = pattern.slice(1)
    const endsWithX = (s: string) => s.endsWith(x)
    return (p, segments, last) => p.endsWith(x) || last.endsWith(x) || segments.some(endsWithX)
  }
  if (pattern.endsWith('/**')) {
    const d = pattern.slice(0, -3)
    const within = d + '/'
    return (p, segments) => p === d || p.startsWith(within) || segments.includes(d)
  }
  const below = '/' + pattern
  // A name without wildcards matches only itself: the tests before the
  // pattern's expression already say all it would.
  if (!/[*?]/.test(pattern)) return (p, segments) => p === pattern || segments.includes(pattern) || p.endsWith(below)
  const r = cachedRegex(pattern)
  return (p, segments, last) => p === pattern || segments.includes(pattern) || p.endsWith(below) || (r !== null && (r.test(p) || r.test(last)))
}

// The built-in patterns and the user's, made into tests once per list of
// patterns: a pass asks for every path of the tree, twice.
const compiledPatterns = new Map<string, PathTest[]>()

function testsFor(userPatterns: readonly string[]): PathTest[] {
  const id = userPatterns.join('\n')
  let tests = compiledPatterns.get(id)
  if (!tests) {
    tests = []
    for (const raw of [...BUILTIN_IGNORE_PATTERNS, ...userPatterns]) {
      const pattern = raw.trim().toLowerCase()
      if (pattern && !pattern.startsWith('#')) tests.push(compilePattern(pattern))
    }
    if (compiledPatterns.size > 100) compiledPatterns.clear()
    compiledPatterns.set(id, tests)
  }
  return tests
}

// A path that normalizeRelativePath would leave as it is (the common case, asked for every path of a pass).
const NOT_NORMAL = /\\|^[\s/]|[\s/]$/

export function isIgnored(path: string, userPatterns: readonly string[] = []): boolean {
  const p = (NOT_NORMAL.test(path) ? normalizeRelativePath(path) : path).toLowerCase()
  const segments = p.split('/')
  const last = segments[segments.length - 1]
  for (const test of testsFor(userPatterns)) if (test(p, segments, last)) return true
  return false
}

// -- the record's text ------------------------------------------------------------

/** The record as JSON.stringify writes it, with `entries` the text of its entries when it is known already. */
function recordText(manifest: SyncManifest, entries = JSON.stringify(manifest.entries)): string {
  let out = ''
  for (const key of Object.keys(manifest)) {
    const text = key === 'entries' ? entries : JSON.stringify(manifest[key as keyof SyncManifest])
    if (text !== undefined) out += (out ? ',' : '') + JSON.stringify(key) + ':' + text
  }
  return '{' + out + '}'
}

// What a save's stamps leave out: two saves with the same entries and head differ only in when they were made.
const STAMPS = new Set(['entries', 'lastFullSyncAt', 'savedAt'])

/** The record's settings and bindings, without its entries and stamps. */
function headText(manifest: SyncManifest): string {
  let out = ''
  for (const key of Object.keys(manifest)) if (!STAMPS.has(key)) out += JSON.stringify(key) + ':' + JSON.stringify(manifest[key as keyof SyncManifest]) + ','
  return out
}

/** A written copy of the record: its text, and the entries' text and head it was made of. */
interface Written {
  text: string
  entries: string
  head: string
}

/** What is stored apart from the record: the last pass's time and whether it held the root's entries; null when none is this account's. */
function parseLastSync(text: string | null, account: string | null): { at: number | null; rootEntries: boolean } | null {
  if (text === null) return null
  try {
    const stored = JSON.parse(text)
    if (!isRecord(stored) || stored.accountId !== account) return null
    return { at: typeof stored.at === 'number' && Number.isFinite(stored.at) ? stored.at : null, rootEntries: stored.rootEntries === true }
  } catch {
    return null
  }
}

const later = (a: number | null, b: number | null) => (a === null ? b : b === null ? a : Math.max(a, b))

// -- the manager ---------------------------------------------------------------

export interface Totals {
  files: number
  folders: number
  bytes: number
  errors: number
}

function tally(t: Totals, e: SyncManifestEntry, sign: 1 | -1): void {
  if (e.status === 'synced') {
    if (e.isFolder) t.folders += sign
    else {
      t.files += sign
      t.bytes += sign * (e.localSize || 0)
    }
  } else if (e.status === 'error') t.errors += sign
}

export interface ManifestManagerOptions {
  /**
   * Whose record this is: the signed-in account's id from the service. With
   * null (nobody signed in) the record is empty and nothing is read or written.
   */
  account: string | null
  storage?: SafeStorage
  /** The file system for the copy inside the root; without it only local storage is kept. */
  fs?: SyncFs | null
  now?: () => number
  /** Reads the record and never writes it (the tray window: the main window's engine writes it). */
  readOnly?: boolean
}

/**
 * The record kept before records were kept per account goes to the account
 * it belongs to (legacySetupOwner). It is removed only once that account's
 * copy is in storage: a refused write (a full storage) never loses the setup.
 * Gives the text the signing-in account reads: its own record, or the old
 * one when that is its own and could not be moved.
 */
function claimLegacyRecord(storage: SafeStorage, signingIn: string): string | null {
  const mine = syncRecordKey(signingIn)
  const legacy = storage.getItem(MANIFEST_STORAGE_KEY)
  if (legacy === null) return storage.getItem(mine)
  const key = syncRecordKey(legacySetupOwner(storage, signingIn))
  if (storage.getItem(key) === null) storage.setItem(key, legacy)
  if (storage.getItem(key) !== null) storage.removeItem(MANIFEST_STORAGE_KEY)
  else if (key === mine) return legacy
  return storage.getItem(mine)
}

/** An absolute path with its "." and ".." steps taken and repeated or trailing slashes dropped. */
function folderKey(path: string): string {
  const trimmed = path.trim()
  if (!trimmed.startsWith('/')) return trimTrailingSlashes(trimmed)
  const parts: string[] = []
  for (const part of trimmed.split('/')) {
    if (part === '' || part === '.') continue
    if (part === '..') parts.pop()
    else parts.push(part)
  }
  return '/' + parts.join('/')
}

/** One folder holds the other, or they are the same folder. */
export function foldersNest(a: string, b: string): boolean {
  const x = folderKey(a)
  const y = folderKey(b)
  if (x === '' || y === '') return false
  const within = (inner: string, outer: string) => inner === outer || outer === '/' || inner.startsWith(outer + '/')
  return within(x, y) || within(y, x)
}

/** The folders (sync root and folder pairs) that the other accounts of this machine sync. */
export function foldersOfOtherAccounts(storage: SafeStorage, account: string | null): string[] {
  const prefix = syncRecordKey('')
  const mine = account === null ? null : syncRecordKey(account)
  const out: string[] = []
  for (const key of storage.keys()) {
    if (!key.startsWith(prefix) || key === mine) continue
    try {
      const stored = JSON.parse(storage.getItem(key) ?? 'null') as Partial<SyncManifest> | null
      if (!isRecord(stored)) continue
      if (typeof stored.syncRootPath === 'string' && stored.syncRootPath) out.push(stored.syncRootPath)
      for (const pair of Array.isArray(stored.folderPairs) ? stored.folderPairs : []) {
        if (isRecord(pair) && typeof pair.localPath === 'string' && pair.localPath) out.push(pair.localPath)
      }
    } catch {
      // an unreadable record names no folder
    }
  }
  return out
}

export class SyncManifestManager {
  /** The account whose record this is; null while nobody is signed in. */
  readonly account: string | null
  private manifest: SyncManifest
  private readonly storage: SafeStorage
  private readonly readOnly: boolean
  private readonly fs: SyncFs | null
  private readonly now: () => number
  // File saves run one after another; a save asked for while one runs is
  // folded into a single following write of the record as it then is.
  private fileWrite: Promise<void> = Promise.resolve()
  private fileWritePending = false
  /** What the next write of the folder's copy puts there. */
  private filePending: Written | null = null
  /** What the folder's copy holds now, as this run wrote or read it; null when unknown. */
  private fileHolds: Written | null = null
  /** When the page's copy read at start was saved, while the root is the one it was saved for. */
  private loadedSavedAt = 0
  /**
   * The page's storage kept a record without the root's entries that the
   * record had (a write over its quota was dropped), and the folder's copy
   * has not been read: entries are recorded, only not here.
   */
  private entriesUnread = false
  private pendingRead: Promise<void> = Promise.resolve()
  private batchDepth = 0
  private dirty = false
  /** A change of the user's is among what the batch has still to write. */
  private settingOwed = false
  private saveTimer: ReturnType<typeof setTimeout> | null = null
  private lastSaveMs = 0
  private lastFileCopyAt = 0
  private tmpCleaned = false
  private counts: Totals | null = null
  /**
   * The entries' text as last written, while they are unchanged (every change
   * goes through setEntry, removeEntry or a new entries object): a pass that
   * changed nothing still saves its stamp, and must not write them out again.
   */
  private writtenEntries: { of: object; text: string } | null = null
  // Whether this run may write the root's marker: a root chosen without
  // entries gets one; a root whose entries were recorded before must still
  // hold its own, or it is not the folder they describe (an unmounted disk).
  private markerOwed = false

  constructor(rootPath: string | null, options: ManifestManagerOptions) {
    this.account = options.account
    this.storage = options.storage ?? safeStorage
    this.fs = options.fs ?? null
    this.now = options.now ?? Date.now
    this.readOnly = options.readOnly === true
    this.manifest = this.loadFromStorage(rootPath, this.account === null ? null : claimLegacyRecord(this.storage, this.account))
    if (rootPath === null || rootPath === this.manifest.syncRootPath) this.loadedSavedAt = this.manifest.savedAt ?? 0
    const apart = this.account === null ? null : parseLastSync(this.storage.getItem(lastSyncKey(this.account)), this.account)
    this.entriesUnread = apart?.rootEntries === true && !this.hasRootEntries() && (rootPath === null || rootPath === this.manifest.syncRootPath)
    this.markerOwed = !this.hasRootEntries() && !this.entriesUnread
    // The folder's copy is read at start too: the page's storage may have
    // refused the newer record (one over its quota) and kept an older one.
    const root = rootPath ?? this.manifest.syncRootPath
    if (root && this.account !== null) this.pendingRead = this.readFileCopy(root)
  }

  /** The local-storage key of this record; null while nobody is signed in. */
  get storageKey(): string | null {
    return this.account === null ? null : syncRecordKey(this.account)
  }

  private get writes(): boolean {
    return this.account !== null && !this.readOnly
  }

  private loadFromStorage(root: string | null, text: string | null): SyncManifest {
    let record = freshManifest(root)
    if (text !== null) {
      try {
        const stored = JSON.parse(text)
        if (isRecord(stored)) record = overlay(stored, root)
      } catch {
        // unreadable: a fresh record
      }
    }
    record.accountId = this.account
    if (this.account !== null) record.lastFullSyncAt = later(record.lastFullSyncAt, parseLastSync(this.storage.getItem(lastSyncKey(this.account)), this.account)?.at ?? null)
    // Entries recorded under another root describe another folder.
    if (record.entriesRoot !== undefined && record.entriesRoot !== record.syncRootPath) {
      for (const [k, e] of Object.entries(record.entries)) if (!e.pairId) delete record.entries[k]
    }
    record.entriesRoot = record.syncRootPath
    return record
  }

  /** Takes the record as local storage now holds it (another window wrote it). */
  reloadFromStorage(): void {
    const key = this.storageKey
    this.manifest = this.loadFromStorage(this.manifest.syncRootPath, key === null ? null : this.storage.getItem(key))
    this.counts = null
  }

  /** Settles once the background read of the root's file copy (if any) is done. */
  whenLoaded(): Promise<void> {
    return this.pendingRead
  }

  private async readFileCopy(root: string): Promise<void> {
    if (!this.fs) return
    await this.readIntents(root)
    const dir = `${trimTrailingSlashes(root)}/${SYNC_DIR}`
    try {
      const text = await this.fs.readText(`${dir}/${MANIFEST_FILE}`)
      const stored = JSON.parse(text)
      if (!isRecord(stored) || !isRecord(stored.entries)) return
      // A copy written for another account describes that account's drive
      // (its entries, its folder pairs, the ids of its folders): none of it
      // is this one's.
      const owner = typeof stored.accountId === 'string' ? stored.accountId : null
      if (owner !== null && owner !== this.account) return
      // Of the two copies the newer is the record: the page's is written more
      // often during a pass, and a write the page's storage refused (a record
      // over its quota) leaves it older than the folder's.
      const savedAt = typeof stored.savedAt === 'number' ? stored.savedAt : 0
      if (this.loadedSavedAt > savedAt) return
      const current = this.manifest
      const next = overlay(stored, root)
      // The folder actually chosen is the root, whatever path the copy was
      // written under; its entries are relative and describe this folder.
      next.syncRootPath = current.syncRootPath ?? root
      next.entriesRoot = next.syncRootPath
      // Entries recorded without an account may be anyone's.
      if (owner === null) next.entries = {}
      next.accountId = this.account
      next.lastFullSyncAt = later(next.lastFullSyncAt, current.lastFullSyncAt)
      this.manifest = next
      this.counts = null
      this.entriesUnread = false
      await this.readIntents(root)
      const written = this.persistLocal()
      // The folder holds these entries already: a pass that changes none of them need not write them there again.
      if (owner !== null) this.fileHolds = written
    } catch {
      // no copy, or an unreadable one: the working copy stays
    } finally {
      try {
        const at = parseLastSync(await this.fs.readText(`${dir}/${LAST_SYNC_FILE}`), this.account)?.at ?? null
        if (at !== null && at > (this.manifest.lastFullSyncAt ?? -Infinity)) this.manifest.lastFullSyncAt = at
      } catch {
        // no stamp apart: the record's own stands
      }
    }
  }

  /**
   * Replacements recorded in the root's journal are put back on their
   * entries: local storage may have lost the last writes before a kill.
   */
  private async readIntents(root: string): Promise<void> {
    if (!this.fs) return
    try {
      const stored = JSON.parse(await this.fs.readText(`${trimTrailingSlashes(root)}/${SYNC_DIR}/${INTENTS_FILE}`))
      if (!isRecord(stored) || stored.accountId !== this.account) return
      for (const [key, intent] of Object.entries(stored.intents ?? {})) {
        const e = this.manifest.entries[key]
        if (isRecord(intent) && e && !e.replacing) this.setEntry({ ...e, replacing: intent as unknown as SyncManifestEntry['replacing'] })
      }
    } catch {
      // no journal
    }
  }

  /** Writes the replacements in progress at once, and settles when they are on disk. */
  async saveIntents(): Promise<void> {
    this.save()
    const root = this.manifest.syncRootPath
    if (!this.writes || !this.fs || !root || !(await this.mayWriteInRoot(root))) return
    const intents: Record<string, unknown> = {}
    for (const e of Object.values(this.manifest.entries)) if (e.replacing) intents[e.relativePath] = e.replacing
    const dir = `${trimTrailingSlashes(root)}/${SYNC_DIR}`
    try {
      await this.fs.writeText(`${dir}/${INTENTS_FILE}`, JSON.stringify({ accountId: this.account, intents }))
    } catch (error) {
      console.error('[SyncManifestManager] Failed to write manifest file to disk:', error)
    }
  }

  getManifest(): SyncManifest {
    return this.manifest
  }

  // -- root and binding ---------------------------------------------------

  getSyncRoot(): string | null {
    return this.manifest.syncRootPath
  }

  setSyncRoot(path: string | null): void {
    const previous = this.manifest.syncRootPath
    this.manifest.syncRootPath = path
    if (path !== previous && Object.keys(this.manifest.entries).some((k) => !this.manifest.entries[k].pairId)) {
      // Entries of the old root describe another folder: dropped, so the
      // first pass over the new root only merges.
      this.dropRootEntries()
    }
    this.manifest.entriesRoot = path
    if (path !== previous) {
      this.markerOwed = !this.hasRootEntries()
      this.fileHolds = null
      this.loadedSavedAt = 0
      this.entriesUnread = false
    }
    this.saveSetting()
    if (path) this.pendingRead = this.readFileCopy(path)
  }

  /** Entries of the root are recorded, though not read yet (its folder's copy could not be): the root is not new. */
  rootEntriesUnread(): boolean {
    return this.entriesUnread
  }

  private hasRootEntries(): boolean {
    return Object.values(this.manifest.entries).some((e) => !e.pairId && !e.relativePath.startsWith('pair:'))
  }

  private dropRootEntries(): void {
    for (const [k, e] of Object.entries(this.manifest.entries)) if (!e.pairId) delete this.manifest.entries[k]
    this.writtenEntries = null
    this.counts = null
  }

  /** A folder that another account of this machine syncs, which this one's root or pairs must not hold or be inside. */
  folderOfOtherAccount(path: string): string | null {
    return foldersOfOtherAccounts(this.storage, this.account).find((other) => foldersNest(path, other)) ?? null
  }

  // -- settings -------------------------------------------------------------

  getSyncMode(): SyncMode {
    return this.manifest.syncMode ?? 'all'
  }
  setSyncMode(mode: SyncMode): void {
    this.manifest.syncMode = mode
    this.saveSetting()
  }
  getSyncEnabled(): boolean {
    return this.manifest.syncEnabled !== false
  }
  setSyncEnabled(enabled: boolean): void {
    this.manifest.syncEnabled = enabled
    this.saveSetting()
  }
  getWizardCompleted(): boolean {
    return this.manifest.wizardCompleted === true
  }
  setWizardCompleted(done: boolean): void {
    this.manifest.wizardCompleted = done
    this.saveSetting()
  }
  getMaxConcurrentTransfers(): number {
    const n = this.manifest.maxConcurrentTransfers
    return typeof n === 'number' && n > 0 ? n : 3
  }
  setMaxConcurrentTransfers(n: number): void {
    this.manifest.maxConcurrentTransfers = Math.min(8, Math.max(1, Math.round(Number(n) || 1)))
    this.saveSetting()
  }
  getSafetyBrake(): SafetyBrakeSettings {
    return this.manifest.safetyBrake ?? { ...DEFAULT_SAFETY_BRAKE }
  }
  setSafetyBrake(settings: SafetyBrakeSettings): void {
    this.manifest.safetyBrake = { ...settings }
    this.saveSetting()
  }
  getSelectedFolderIds(): Id[] {
    return this.manifest.selectedFolderIds ?? []
  }
  setSelectedFolderIds(ids: Id[]): void {
    this.manifest.selectedFolderIds = [...ids]
    this.saveSetting()
  }
  getConflictStrategy(): ConflictStrategy {
    return this.manifest.conflictStrategy ?? 'keep_both'
  }
  setConflictStrategy(strategy: ConflictStrategy): void {
    this.manifest.conflictStrategy = strategy
    this.saveSetting()
  }

  // -- folder pairs ---------------------------------------------------------

  getFolderPairs(): FolderPair[] {
    return this.manifest.folderPairs
  }
  setFolderPairs(pairs: FolderPair[]): void {
    this.manifest.folderPairs = pairs.map((p) => ({ ...p }))
    this.saveSetting()
  }
  addFolderPair(pair: FolderPair): void {
    const i = this.manifest.folderPairs.findIndex((p) => p.id === pair.id)
    if (i >= 0) this.manifest.folderPairs[i] = { ...pair }
    else this.manifest.folderPairs.push({ ...pair })
    this.saveSetting()
  }
  /** `setting`: the user changed the pair (its switch), not a pass (its state). */
  updateFolderPair(id: string, patch: Partial<FolderPair>, setting = false): void {
    const pair = this.manifest.folderPairs.find((p) => p.id === id)
    if (!pair) return
    Object.assign(pair, patch)
    if (setting) this.saveSetting()
    else this.save()
  }
  removeFolderPair(id: string): void {
    this.manifest.folderPairs = this.manifest.folderPairs.filter((p) => p.id !== id)
    this.saveSetting()
  }
  getFolderPair(id: string): FolderPair | undefined {
    return this.manifest.folderPairs.find((p) => p.id === id)
  }

  // -- ignore patterns --------------------------------------------------------

  getIgnorePatterns(): string[] {
    return this.manifest.ignorePatterns ?? []
  }
  setIgnorePatterns(patterns: string[]): void {
    this.manifest.ignorePatterns = withoutBuiltins(patterns)
    this.saveSetting()
  }
  isIgnored(path: string, userPatterns: readonly string[] = this.getIgnorePatterns()): boolean {
    return isIgnored(path, userPatterns)
  }

  // -- entries ------------------------------------------------------------------

  /** Read only: entries change through setEntry and removeEntry, which a save relies on (see writtenEntries). */
  getAllEntries(): Record<string, SyncManifestEntry> {
    return this.manifest.entries
  }
  getEntry(path: string): SyncManifestEntry | undefined {
    return this.manifest.entries[normalizeRelativePath(path)]
  }
  listEntries(): SyncManifestEntry[] {
    return Object.values(this.manifest.entries)
  }
  setEntry(entry: SyncManifestEntry): void {
    const key = normalizeRelativePath(entry.relativePath)
    const previous = this.manifest.entries[key]
    const next = { ...entry, relativePath: key }
    this.manifest.entries[key] = next
    this.writtenEntries = null
    if (this.counts) {
      if (previous) tally(this.counts, previous, -1)
      tally(this.counts, next, 1)
    }
  }
  removeEntry(path: string): void {
    const key = normalizeRelativePath(path)
    const previous = this.manifest.entries[key]
    if (!previous) return
    delete this.manifest.entries[key]
    this.writtenEntries = null
    if (this.counts) tally(this.counts, previous, -1)
  }
  /** Synced files, folders and bytes, and failed entries: kept as entries change, never counted again per call. */
  totals(): Totals {
    if (!this.counts) {
      this.counts = { files: 0, folders: 0, bytes: 0, errors: 0 }
      for (const e of Object.values(this.manifest.entries)) tally(this.counts, e, 1)
    }
    return { ...this.counts }
  }
  findEntryBySizeAndName(size: number, name: string): SyncManifestEntry | undefined {
    for (const [key, e] of Object.entries(this.manifest.entries)) {
      if ((!e.isFolder && e.localSize === size && key.endsWith('/' + name)) || key === name) return e
    }
    return undefined
  }
  clearEntries(): void {
    this.manifest.entries = {}
    this.counts = null
    this.save()
  }
  markFullSync(time: number = this.now()): void {
    this.manifest.lastFullSyncAt = time
    this.save()
  }

  // -- saving ---------------------------------------------------------------------

  /** Writes the record into the page's storage; gives what was written (null when nothing was). */
  private persistLocal(): Written | null {
    const key = this.storageKey
    if (!this.writes || key === null) return null
    const m = this.manifest
    m.savedAt = Math.max(this.now(), (m.savedAt ?? 0) + 1)
    // The entries are most of the record: written out again only when they changed.
    const entries = m.entries
    if (this.writtenEntries?.of !== entries) this.writtenEntries = { of: entries, text: JSON.stringify(entries) }
    const written = { text: recordText(m, this.writtenEntries.text), entries: this.writtenEntries.text, head: headText(m) }
    try {
      this.storage.setItem(key, written.text)
      const rootEntries = this.entriesUnread || this.hasRootEntries()
      this.storage.setItem(lastSyncKey(this.account!), JSON.stringify({ accountId: this.account, at: m.lastFullSyncAt, rootEntries }))
    } catch (error) {
      console.error('[SyncManifestManager] Failed to persist manifest to localStorage:', error)
    }
    return written
  }

  /**
   * Writes both copies. Inside a batch (a pass in progress, which saves after
   * every transfer) the writes are folded into one a second or so (the
   * folder's copy one every few seconds) and once at the end; an entry lost
   * to a crash in between is found again by the next pass, which never
   * deletes on its account.
   */
  save(): void {
    if (this.batchDepth > 0) {
      this.dirty = true
      this.saveTimer ??= setTimeout(() => this.saveNow(), Math.max(BATCH_SAVE_MS, this.lastSaveMs * SAVE_SHARE))
      return
    }
    this.saveNow()
  }

  /**
   * Saves a change the user made. Made while a pass runs, it is folded into
   * the pass's saves like any other, but a pass that ends skipped (which
   * drops its own writes) still writes it: a setting is never lost because a
   * pass happened to be running.
   */
  private saveSetting(): void {
    this.settingOwed = true
    this.save()
  }

  beginBatch(): void {
    this.batchDepth++
  }

  /** Ends a batch; `save` false drops what was asked for (a pass that did nothing). */
  endBatch(save = true): void {
    this.batchDepth = Math.max(0, this.batchDepth - 1)
    if (this.batchDepth > 0) return
    if ((save || this.settingOwed) && (this.dirty || this.saveTimer !== null)) this.saveNow()
    else if (!save) {
      if (this.saveTimer !== null) clearTimeout(this.saveTimer)
      this.saveTimer = null
      this.dirty = false
      this.settingOwed = false
    }
  }

  private saveNow(): void {
    if (this.saveTimer !== null) clearTimeout(this.saveTimer)
    this.saveTimer = null
    this.dirty = false
    this.settingOwed = false
    const started = Date.now()
    const written = this.persistLocal()
    this.lastSaveMs = Date.now() - started
    if (!this.writes || !this.manifest.syncRootPath || !this.fs) return
    // The folder's copy is the text just written, not the record written out
    // again (the larger part of a save's cost); a write still waiting to
    // start takes the newest.
    if (this.fileWritePending) {
      this.filePending = written
      return
    }
    // A save of a batch writes the folder's copy only now and then (and the
    // batch's end writes it): each write is the whole record, so writing it
    // with every save made a pass cost in proportion to the tree's size squared.
    if (this.batchDepth > 0 && Date.now() - this.lastFileCopyAt < BATCH_FILE_COPY_MS) {
      this.dirty = true
      return
    }
    this.lastFileCopyAt = Date.now()
    this.fileWritePending = true
    this.filePending = written
    this.fileWrite = this.fileWrite.then(async () => {
      this.fileWritePending = false
      const next = this.filePending
      this.filePending = null
      if (next) await this.writeFolder(next)
    })
  }

  /** Settles when the writes started so far are done, starting none (flush also writes what a batch holds back). */
  whenWritten(): Promise<void> {
    return this.fileWrite
  }

  /** Settles when every write asked for so far is done. */
  flush(): Promise<void> {
    if (this.dirty || this.saveTimer !== null) this.saveNow()
    return this.fileWrite
  }

  /**
   * The copy in the root is written only into a root that is there and, once
   * entries remember it, still holds its marker: a save must never create
   * the folder of an unmounted disk (or its marker), which would make the
   * next pass take every synced file for deleted.
   */
  private async mayWriteInRoot(root: string): Promise<boolean> {
    const fs = this.fs
    if (!fs) return false
    // The copy in another account's folder is that account's.
    if (this.folderOfOtherAccount(root) !== null) return false
    const base = trimTrailingSlashes(root)
    const there = async (p: string) => fs.lstat(p).then(() => true, () => false)
    if (!(await there(base))) return false
    if (await there(`${base}/${SYNC_DIR}/${ROOT_MARKER}`)) {
      this.markerOwed = false
      return true
    }
    return this.markerOwed || (!this.hasRootEntries() && !this.entriesUnread)
  }

  /**
   * The folder's copy always holds the newest entries and settings saved: it
   * is written whole unless it holds exactly these entries and settings
   * already (as this run wrote or read them, and the file is still there),
   * when only the pass's stamp is written, apart, so a pass that changed
   * nothing does not send the whole record across the bridge again.
   */
  private async writeFolder(next: Written): Promise<void> {
    const held = this.fileHolds
    const root = this.manifest.syncRootPath
    if (held && root && held.entries === next.entries && held.head === next.head) {
      const dir = `${trimTrailingSlashes(root)}/${SYNC_DIR}`
      if (this.fs && (await this.mayWriteInRoot(root)) && (await this.fs.lstat(`${dir}/${MANIFEST_FILE}`).then(() => true, () => false))) {
        // Written in place: a torn stamp reads as none, and the record's own is taken.
        await this.fs.writeText(`${dir}/${LAST_SYNC_FILE}`, JSON.stringify({ accountId: this.account, at: this.manifest.lastFullSyncAt })).catch((error: unknown) => {
          console.error('[SyncManifestManager] Failed to write the last sync time to disk:', error)
        })
        return
      }
    }
    this.fileHolds = null
    if (await this.writeFileCopy(next.text)) this.fileHolds = next
  }

  /** Writes the whole copy into the root; true once it is there. */
  private async writeFileCopy(text: string): Promise<boolean> {
    const fs = this.fs
    const root = this.manifest.syncRootPath
    if (!fs || !root || !(await this.mayWriteInRoot(root))) return false
    const dir = `${trimTrailingSlashes(root)}/${SYNC_DIR}`
    const started = Date.now()
    try {
      await fs.mkdir(dir)
      const tmp = `${dir}/${MANIFEST_FILE}.tmp_${this.now()}`
      // One line: the copy is read by the program, and the text crosses the bridge on every save.
      await fs.writeText(tmp, text)
      await fs.rename(tmp, `${dir}/${MANIFEST_FILE}`)
    } catch (error) {
      console.error('[SyncManifestManager] Failed to write manifest file to disk:', error)
      return false
    } finally {
      // The next save of a batch waits in proportion to what this one cost, both copies counted.
      this.lastSaveMs = Math.max(this.lastSaveMs, Date.now() - started)
    }
    if (!this.tmpCleaned) {
      // Temporary copies a killed program left behind; writes run one at a time, so none is in flight.
      this.tmpCleaned = true
      try {
        for (const e of await fs.readDir(dir)) if (e.name.startsWith(`${MANIFEST_FILE}.tmp_`)) await fs.remove(`${dir}/${e.name}`).catch(() => {})
      } catch {
        // tried again by the next program run
      }
    }
    try {
      await fs.writeText(`${dir}/${ROOT_MARKER}`, ROOT_MARKER_TEXT)
      this.markerOwed = false
    } catch {
      // the marker is written again with the next save
    }
    return true
  }
}

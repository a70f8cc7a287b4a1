import { describe, expect, it } from 'vitest'
import { planPass, wantedHashes, type Plan, type PlanInput } from './planner'
import type { DriveEntry, LocalScanItem, SyncManifestEntry } from './types'

// A tiny world: r = remote entry, m = manifest entry, l = local item. The
// synced state is size 10, mtime 100000 (exactly "100.000000000"), inode 7,
// content A, updated "u1", recorded well after the file's last write.
const A = 'a'.repeat(64)
const B = 'b'.repeat(64)
const file = (id: number, extra: Partial<DriveEntry> = {}): DriveEntry => ({ id, name: 'x', type: 'text', extension: 'txt', size: 10, parent_id: null, updated_at: 'u1', hash: A, ...extra })
const folder = (id: number): DriveEntry => ({ id, name: 'x', type: 'folder', parent_id: null, updated_at: 'f' })
const entry = (key: string, extra: Partial<SyncManifestEntry> = {}): SyncManifestEntry => ({
  relativePath: key, remoteId: 1, remoteParentId: null, isFolder: false, localMtime: 100000, localSize: 10, remoteUpdatedAt: 'u1', status: 'synced',
  hash: A, mtimeNs: '100.000000000', ino: '7', recordedAt: 200000, ...extra,
})
const local = (key: string, extra: Partial<LocalScanItem> = {}): LocalScanItem => ({
  absolutePath: '/r/' + key, relativePath: key, isFolder: false, size: 10, mtime: 100000, mtimeNs: '100.000000000', ino: '7', ...extra,
})
const NOW = 300000

interface World {
  remote?: [string, DriveEntry][]
  entries?: [string, SyncManifestEntry][]
  local?: LocalScanItem[]
  unknown?: string[]
  /** Content of local files, by key (what hashing would find). */
  content?: Record<string, string>
}

function inputOf(world: World, more: Partial<PlanInput> = {}): PlanInput {
  return {
    tree: { kind: 'root' },
    listing: { items: (world.remote ?? []).map(([relPath, e]) => ({ relPath, entry: e })), complete: true },
    scan: { items: world.local ?? [], unknown: world.unknown ?? [] },
    entries: new Map(world.entries ?? []),
    rootPresent: true,
    safetyBrake: { enabled: false, maxDeletedFilesThreshold: 10, maxDeletedPercentThreshold: 50 },
    isIgnored: () => false,
    now: NOW,
    ...more,
  }
}

/** Plans as the engine does: first the hashes the planner asks for, then the plan. */
function plan(world: World, more: Partial<PlanInput> = {}): Plan {
  const input = inputOf(world, more)
  const hashes = new Map(wantedHashes(input).map((k) => [k, world.content?.[k] ?? A]))
  return planPass({ ...input, hashes })
}

const kinds = (p: Plan) => (p.kind === 'run' ? p.actions.map((a) => `${a.kind}:${'key' in a ? a.key : `${a.from}>${a.to}`}`).sort() : [p.kind])
const R = (extra: Partial<DriveEntry> = {}): [string, DriveEntry][] => [['a.txt', file(1, extra)]]
const M = (extra: Partial<SyncManifestEntry> = {}): [string, SyncManifestEntry][] => [['a.txt', entry('a.txt', extra)]]
const L = (extra: Partial<LocalScanItem> = {}) => [local('a.txt', extra)]

describe('one file, every presence pattern', () => {
  // remote / entry / local, and what changed since the entry.
  it.each<[string, World, string[]]>([
    ['R · ·  new on the drive', { remote: R() }, ['download:a.txt']],
    ['· · L  new here', { local: L() }, ['upload:a.txt']],
    ['R · L  same content: adopted', { remote: R(), local: L() }, ['adopt:a.txt']],
    ['R · L  same size, other content: both kept', { remote: R(), local: L(), content: { 'a.txt': B } }, ['conflict:a.txt']],
    ['R · L  other size: both kept', { remote: R({ size: 9 }), local: L() }, ['conflict:a.txt']],
    ['R · L  the drive tells no hash: both kept', { remote: R({ hash: undefined }), local: L() }, ['conflict:a.txt']],
    ['R M L  unchanged', { remote: R(), entries: M(), local: L() }, []],
    ['R M L  same size, time moved, same content: only the record', { remote: R(), entries: M(), local: L({ mtime: 101000, mtimeNs: '101.000000000' }) }, ['refreshEntry:a.txt']],
    ['R M L  same size within 2 s, new content: an edit', { remote: R(), entries: M(), local: L({ mtime: 101000, mtimeNs: '101.000000000' }), content: { 'a.txt': B } }, ['upload:a.txt']],
    ['R M L  time and size kept, rewritten (cp -p): an edit', { remote: R(), entries: M({ ctimeNs: '150.0' }), local: L({ ctimeNs: '250.0' }), content: { 'a.txt': B } }, ['upload:a.txt']],
    ['R M L  replaced by another inode (rsync -t): an edit', { remote: R(), entries: M(), local: L({ ino: '8' }), content: { 'a.txt': B } }, ['upload:a.txt']],
    ['R M L  recorded within 2 s of the write: hashed, unchanged', { remote: R(), entries: M({ recordedAt: 101000 }), local: L() }, ['refreshEntry:a.txt']],
    ['R M L  recorded within 2 s of the write: hashed, edited', { remote: R(), entries: M({ recordedAt: 101000 }), local: L(), content: { 'a.txt': B } }, ['upload:a.txt']],
    ['R M L  other size is an edit', { remote: R(), entries: M(), local: L({ size: 11 }) }, ['upload:a.txt']],
    ['R M L  changed on the drive', { remote: R({ updated_at: 'u2', hash: B }), entries: M(), local: L() }, ['download:a.txt']],
    ['R M L  renamed back and forth on the drive: same content', { remote: R({ updated_at: 'u2' }), entries: M(), local: L() }, ['refreshEntry:a.txt']],
    ['R M L  replaced on the drive', { remote: [['a.txt', file(2, { hash: B })]], entries: M(), local: L() }, ['download:a.txt']],
    ['R M L  changed on both', { remote: R({ updated_at: 'u2', hash: B }), entries: M(), local: L({ size: 12 }) }, ['conflict:a.txt']],
    ['R M L  changed on both to the same', { remote: R({ updated_at: 'u2', hash: B, size: 12 }), entries: M(), local: L({ size: 12 }), content: { 'a.txt': B } }, ['refreshEntry:a.txt']],
    // A failure keeps what was last synced: the next pass decides against it, inventing no conflict.
    ['R M L  an edit whose upload failed', { remote: R(), entries: M({ status: 'error' }), local: L({ size: 12 }) }, ['upload:a.txt']],
    ['R M L  a download that failed', { remote: R({ updated_at: 'u2', hash: B }), entries: M({ status: 'error' }), local: L() }, ['download:a.txt']],
    ['R M ·  deleted here', { remote: R(), entries: M() }, ['deleteRemote:a.txt']],
    ['R M ·  deleted here, changed there', { remote: R({ updated_at: 'u2', hash: B }), entries: M() }, ['download:a.txt']],
    ['R M ·  failed before', { remote: R(), entries: M({ status: 'error' }) }, ['download:a.txt']],
    ['· M L  deleted there', { entries: M(), local: L() }, ['deleteLocal:a.txt']],
    ['· M L  deleted there, changed here', { entries: M(), local: L({ size: 12 }) }, ['upload:a.txt']],
    ['· M L  never synced', { entries: M({ status: 'error' }), local: L() }, ['upload:a.txt']],
    ['· M ·  gone on both sides', { entries: M() }, ['forget:a.txt']],
  ])('%s', (_name, world, expected) => {
    expect(kinds(plan(world))).toEqual(expected)
  })

  it('hashes only what the facts cannot settle', () => {
    expect(wantedHashes(inputOf({ remote: R(), entries: M(), local: L() }))).toEqual([])
    expect(wantedHashes(inputOf({ local: L() }))).toEqual([])
    expect(wantedHashes(inputOf({ remote: R({ size: 9 }), local: L() }))).toEqual([])
    expect(wantedHashes(inputOf({ remote: R(), local: L() }))).toEqual(['a.txt'])
    expect(wantedHashes(inputOf({ remote: R(), entries: M({ recordedAt: 99000 }), local: L() }))).toEqual(['a.txt'])
  })

  it('gives a local edit the entry it replaces, and a download what it may overwrite', () => {
    const edited = plan({ remote: R(), entries: M(), local: L({ size: 12 }) })
    expect(edited.kind === 'run' && edited.actions[0]).toMatchObject({ kind: 'upload', replaces: { id: 1 } })
    const fresh = plan({ remote: R() })
    expect(fresh.kind === 'run' && fresh.actions[0]).toMatchObject({ kind: 'download', expect: null })
  })
})

describe('what is held back', () => {
  it.each<[string, World, Partial<PlanInput>, string]>([
    ['under an unreadable folder', { entries: [['d/a.txt', entry('d/a.txt')]], remote: [['d/a.txt', file(1)]], unknown: ['d'] }, {}, 'unknown'],
    ['a whole unreadable root', { entries: M(), remote: R(), unknown: [''] }, {}, 'unknown'],
    ['ignored, on the drive only', { remote: [['a.psd', file(1)]], entries: [['a.psd', entry('a.psd')]] }, { isIgnored: (k) => k.endsWith('.psd') }, 'ignored'],
    ['a folder here, a file there', { remote: [['a', file(1)]], local: [local('a', { isFolder: true, size: 0 })] }, {}, 'typeChange'],
    ['two drive entries under one name', { remote: [['a.txt', file(1)], ['a.txt', file(2)]] }, {}, 'nameClash'],
    ['a name with a backslash', { local: [local('a\\b.txt')] }, {}, 'badName'],
    ['a name with a trailing blank', { local: [local('a.txt ')] }, {}, 'badName'],
    ['a name of more than 255 bytes', { local: [local('é'.repeat(128) + '.txt')] }, {}, 'badName'],
  ])('%s', (_name, world, more, why) => {
    const p = plan(world, more)
    expect(p.kind).toBe('run')
    if (p.kind !== 'run') return
    expect(p.actions.filter((a) => a.kind !== 'forget')).toEqual([])
    expect(p.held.map((h) => h.why)).toContain(why)
  })

  it('ends the pass before anything when a listing was incomplete or the root is gone', () => {
    const world = { remote: R(), entries: [['b.txt', entry('b.txt')]] as [string, SyncManifestEntry][] }
    expect(plan(world, { listing: { items: [], complete: false } })).toEqual({ kind: 'skip', why: 'listingIncomplete' })
    expect(plan(world, { rootPresent: false })).toEqual({ kind: 'skip', why: 'rootOrMarkerMissing' })
    // A fresh root without entries may be missing: it is created.
    expect(plan({ remote: world.remote }, { rootPresent: false }).kind).toBe('run')
  })

  it('in selective mode leaves top-level files and unselected folders alone on both sides', () => {
    const p = plan(
      { local: [local('top.txt'), local('Skip', { isFolder: true, size: 0 }), local('Skip/a.txt')], entries: [['top.txt', entry('top.txt')]] },
      { selective: { excludedRootFolderNames: new Set(['skip']) } },
    )
    expect(kinds(p)).toEqual([])
  })

  it('badges what stays as it is synced, and what is held as not', () => {
    const p = plan({ remote: [['a.txt', file(1)], ['b.txt', file(2)]], entries: M(), local: [local('a.txt', { badge: 'syncing' }), local('b.txt'), local('c\\d.txt')] })
    expect(p.kind === 'run' && p.badges).toEqual([
      { key: 'a.txt', status: 'synced' },
      { key: 'b.txt', status: 'synced' },
      { key: 'c\\d.txt', status: 'conflict' },
    ])
  })
})

describe('folders', () => {
  const f = (key: string, extra: Partial<LocalScanItem> = {}) => local(key, { isFolder: true, size: 0, ino: undefined, ...extra })
  const fe = (key: string, extra: Partial<SyncManifestEntry> = {}) => entry(key, { isFolder: true, localSize: 0, ino: undefined, ...extra })

  it('go on the drive only when everything below them goes too', () => {
    const all = plan({ remote: [['d', folder(5)], ['d/a.txt', file(1)]], entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]] })
    expect(kinds(all)).toEqual(['deleteRemote:d', 'deleteRemote:d/a.txt'])
    const changed = plan({
      remote: [['d', folder(5)], ['d/a.txt', file(1, { updated_at: 'u2', hash: B })]],
      entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]],
    })
    expect(kinds(changed)).toEqual(['createLocalFolder:d', 'download:d/a.txt'])
  })

  it('a drive folder holding only what is ignored here goes with it, into the drive’s trash', () => {
    const p = plan(
      { remote: [['d', folder(5)], ['d/a.txt', file(1)], ['d/cache.tmp', file(2)]], entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]] },
      { isIgnored: (k) => k.endsWith('.tmp') },
    )
    expect(kinds(p)).toEqual(['deleteRemote:d', 'deleteRemote:d/a.txt'])
  })

  it('go locally only when everything below them goes too', () => {
    const all = plan({ local: [f('d'), local('d/a.txt')], entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]] })
    expect(kinds(all)).toEqual(['deleteLocal:d', 'deleteLocal:d/a.txt'])
    const added = plan({ local: [f('d'), local('d/a.txt'), local('d/new.txt', { ino: '9' })], entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]] })
    expect(kinds(added)).toEqual(['createRemoteFolder:d', 'deleteLocal:d/a.txt', 'upload:d/new.txt'])
    const unreadable = plan({ local: [f('d')], entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]], unknown: ['d/sub'], remote: [] })
    expect(kinds(unreadable)).toContain('createRemoteFolder:d')
  })
})

describe('moves', () => {
  it('a file moved or renamed here is one move, with nothing deleted', () => {
    for (const to of ['sub/a.txt', 'renamed.txt', 'A.txt']) {
      const p = plan({ remote: [['a.txt', file(1)], ['sub', folder(5)]], entries: [['a.txt', entry('a.txt')], ['sub', entry('sub', { isFolder: true, localSize: 0, remoteId: 5, ino: '5' })]], local: [local(to), local('sub', { isFolder: true, size: 0, ino: '5' })] })
      expect(kinds(p)).toEqual([`moveRemote:a.txt>${to}`])
    }
  })

  it('without an inode, a move needs the same time and the same content', () => {
    const world = (content: string): World => ({ remote: R(), entries: M({ ino: undefined }), local: [local('b.txt', { ino: undefined })], content: { 'b.txt': content } })
    expect(kinds(plan(world(A)))).toEqual(['moveRemote:a.txt>b.txt'])
    expect(kinds(plan(world(B)))).toEqual(['deleteRemote:a.txt', 'upload:b.txt'])
  })

  it('a folder moved here carries its contents in one move, unsynced files and all', () => {
    const p = plan({
      remote: [['d', folder(5)], ['d/a.txt', file(1)], ['d/b.txt', file(2, { size: 3 })], ['e', folder(6)]],
      entries: [['d', entry('d', { isFolder: true, localSize: 0, remoteId: 5, ino: '50' })], ['d/a.txt', entry('d/a.txt')], ['d/b.txt', entry('d/b.txt', { remoteId: 2, localSize: 3, ino: '8' })], ['e', entry('e', { isFolder: true, localSize: 0, remoteId: 6, ino: '60' })]],
      local: [local('e', { isFolder: true, size: 0, ino: '60' }), local('e/d', { isFolder: true, size: 0, ino: '50' }), local('e/d/a.txt'), local('e/d/b.txt', { size: 3, ino: '8' }), local('e/d/new.txt', { ino: '99', size: 4 })],
    })
    expect(kinds(p)).toEqual(['moveRemote:d>e/d', 'upload:e/d/new.txt'])
  })

  it('two equal candidates are no move', () => {
    const p = plan({
      remote: [['x/a.txt', file(1)], ['y/a.txt', file(2)]],
      entries: [['x/a.txt', entry('x/a.txt', { ino: undefined })], ['y/a.txt', entry('y/a.txt', { remoteId: 2, ino: undefined })]],
      local: [local('a.txt', { ino: undefined })],
    })
    expect(kinds(p)).toEqual(['deleteRemote:x/a.txt', 'deleteRemote:y/a.txt', 'upload:a.txt'])
  })

  it('a file or folder moved on the drive moves here, by its id', () => {
    const p = plan({ remote: [['b/a.txt', file(1)], ['b', folder(5)]], entries: [['a.txt', entry('a.txt')], ['b', entry('b', { isFolder: true, localSize: 0, remoteId: 5 })]], local: [local('a.txt'), local('b', { isFolder: true, size: 0 })] })
    expect(kinds(p)).toEqual(['moveLocal:a.txt>b/a.txt'])
    const edited = plan({ remote: [['b/a.txt', file(1)]], entries: M(), local: L({ size: 12 }) })
    expect(kinds(edited)).toEqual(['download:b/a.txt', 'upload:a.txt'])
  })
})

describe('the safety brake', () => {
  const synced = (n: number, missing: number): World => {
    const w: World = { remote: [], entries: [], local: [] }
    for (let i = 0; i < n; i++) {
      const k = `f${i}.bin`
      w.remote!.push([k, file(i + 1, { size: i, hash: undefined })])
      w.entries!.push([k, entry(k, { remoteId: i + 1, localSize: i, ino: String(100 + i), hash: null })])
      if (i >= missing) w.local!.push(local(k, { size: i, ino: String(100 + i) }))
    }
    return w
  }
  const brake = { enabled: true, maxDeletedFilesThreshold: 10, maxDeletedPercentThreshold: 50 }

  it.each([
    [1000, 10, 'brake'],
    [20, 9, 'run'],
    [20, 10, 'brake'],
  ])('%i synced, %i missing → %s', (n, missing, kind) => {
    expect(plan(synced(n, missing), { safetyBrake: brake }).kind).toBe(kind)
  })

  it('counts files and folders apart', () => {
    const w = synced(20, 10)
    w.remote!.push(['gone', folder(900)])
    w.entries!.push(['gone', entry('gone', { isFolder: true, localSize: 0, remoteId: 900 })])
    expect(plan(w, { safetyBrake: brake })).toMatchObject({ kind: 'brake', count: 11, files: 10, folders: 1 })
  })

  it('after the user confirms, deletes exactly the paths listed', () => {
    const w = synced(20, 12)
    const p = plan(w, { safetyBrake: brake, approvedDeletions: new Set(Array.from({ length: 10 }, (_, i) => `f${i}.bin`)) })
    expect(kinds(p).filter((k) => k.startsWith('deleteRemote'))).toHaveLength(10)
    expect(p.kind === 'run' && p.held.filter((h) => h.why === 'notConfirmed').map((h) => h.key).sort()).toEqual(['f10.bin', 'f11.bin'])
  })

  it('stays out of the way when disabled, and does not count moves', () => {
    expect(plan(synced(20, 10)).kind).toBe('run')
    const w = synced(2, 2)
    w.local = [local('moved/f1.bin', { size: 1, ino: '101' })]
    const p = plan(w, { safetyBrake: { ...brake, maxDeletedPercentThreshold: 60 } })
    expect(p.kind).toBe('run')
  })
})

describe('folder pairs', () => {
  const pair = (direction: 'two_way' | 'upload_only' | 'download_only') => ({ tree: { kind: 'pair' as const, direction } })
  it.each<[string, 'upload_only' | 'download_only', World, string[]]>([
    ['upload only never replaces', 'upload_only', { remote: R(), entries: M(), local: L({ size: 20 }) }, []],
    ['upload only uploads what is new', 'upload_only', { local: [local('n.txt')] }, ['upload:n.txt']],
    ['upload only sends again what the drive lost', 'upload_only', { entries: M(), local: L() }, ['upload:a.txt']],
    ['download only never deletes on the drive, and brings back what was deleted here', 'download_only', { remote: R(), entries: M() }, ['download:a.txt']],
    ['download only brings changes', 'download_only', { remote: R({ updated_at: 'u2', hash: B }), entries: M(), local: L() }, ['download:a.txt']],
    ['download only keeps a local edit', 'download_only', { remote: R(), entries: M(), local: L({ size: 5 }) }, []],
    ['download only keeps a local edit aside when the drive changed too', 'download_only', { remote: R({ updated_at: 'u2', hash: B }), entries: M(), local: L({ size: 5 }) }, ['conflict:a.txt']],
    ['download only with another local file under the name: kept aside once', 'download_only', { remote: R({ size: 9 }), local: L() }, ['conflict:a.txt']],
  ])('%s', (_name, direction, world, expected) => {
    const p = plan(world, pair(direction))
    expect(kinds(p)).toEqual(expected)
    for (const a of p.kind === 'run' ? p.actions : []) if (a.kind === 'conflict') expect(a.uploadCopy).toBe(false)
  })
})

describe('names the drive would store under another form', () => {
  it('holds a local name that differs from another present one only in case', () => {
    const p = plan({ remote: [['Case.txt', file(1)]], local: [local('case.txt', { ino: '3' }), local('plain.txt', { ino: '4' })] })
    expect(kinds(p)).toEqual(['download:Case.txt', 'upload:plain.txt'])
    expect(p.kind === 'run' && p.held.map((h) => `${h.key}:${h.why}`)).toEqual(['case.txt:nameClash'])
  })

  it('holds case twins inside one folder, never names alike in two folders', () => {
    const dir = (key: string, ino: string) => local(key, { isFolder: true, size: 0, ino })
    const p = plan({
      remote: [['d', folder(5)], ['d/Case.txt', file(1)], ['e', folder(6)]],
      local: [dir('d', '8'), local('d/case.txt', { ino: '3' }), dir('e', '9'), local('e/CASE.txt', { ino: '4' }), local('CASE.txt', { ino: '5' })],
    })
    expect(p.kind === 'run' && p.held.map((h) => `${h.key}:${h.why}`)).toEqual(['d/case.txt:nameClash'])
    expect(kinds(p)).toEqual(['adopt:d', 'adopt:e', 'download:d/Case.txt', 'upload:CASE.txt', 'upload:e/CASE.txt'])
  })

  it('holds two local names that compose to one', () => {
    const p = planPass({ ...inputOf({ local: [local('other.txt')] }), scan: { items: [local('other.txt')], unknown: [], clashes: ['café.txt'] } })
    expect(p.kind === 'run' && p.held).toContainEqual({ key: 'café.txt', why: 'nameClash' })
  })
})

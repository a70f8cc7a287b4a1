import { describe, expect, it } from 'vitest'
import { planPass, type Plan, type PlanInput, type SyncAction } from './planner'
import type { DriveEntry, LocalScanItem, SyncManifestEntry } from './types'

// A tiny world: r = remote entry, m = manifest entry, l = local item. The
// synced state is size 10, mtime 100000, updated "u1".
const file = (id: number, extra: Partial<DriveEntry> = {}): DriveEntry => ({ id, name: 'x', type: 'text', extension: 'txt', size: 10, parent_id: null, updated_at: 'u1', ...extra })
const folder = (id: number): DriveEntry => ({ id, name: 'x', type: 'folder', parent_id: null, updated_at: 'f' })
const entry = (key: string, extra: Partial<SyncManifestEntry> = {}): SyncManifestEntry => ({
  relativePath: key, remoteId: 1, remoteParentId: null, isFolder: false, localMtime: 100000, localSize: 10, remoteUpdatedAt: 'u1', status: 'synced', ...extra,
})
const local = (key: string, extra: Partial<LocalScanItem> = {}): LocalScanItem => ({ absolutePath: '/r/' + key, relativePath: key, isFolder: false, size: 10, mtime: 100000, ...extra })

interface World {
  remote?: [string, DriveEntry][]
  entries?: [string, SyncManifestEntry][]
  local?: LocalScanItem[]
  unknown?: string[]
}

function plan(world: World, more: Partial<PlanInput> = {}): Plan {
  return planPass({
    tree: { kind: 'root' },
    listing: { items: (world.remote ?? []).map(([relPath, e]) => ({ relPath, entry: e })), complete: true },
    scan: { items: world.local ?? [], unknown: world.unknown ?? [] },
    entries: new Map(world.entries ?? []),
    rootPresent: true,
    safetyBrake: { enabled: false, maxDeletedFilesThreshold: 10, maxDeletedPercentThreshold: 50 },
    isIgnored: () => false,
    ...more,
  })
}

const kinds = (p: Plan) => (p.kind === 'run' ? p.actions.map((a) => `${a.kind}:${'key' in a ? a.key : `${a.from}>${a.to}`}`).sort() : [p.kind])

describe('one file, every presence pattern', () => {
  // remote / entry / local, and what changed since the entry.
  it.each<[string, World, string[]]>([
    ['R · ·  new on the drive', { remote: [['a.txt', file(1)]] }, ['download:a.txt']],
    ['· · L  new here', { local: [local('a.txt')] }, ['upload:a.txt']],
    ['R · L  same size: adopted', { remote: [['a.txt', file(1)]], local: [local('a.txt')] }, ['adopt:a.txt']],
    ['R · L  other size: both kept', { remote: [['a.txt', file(1, { size: 9 })]], local: [local('a.txt')] }, ['conflict:a.txt']],
    ['R M L  unchanged', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt')] }, []],
    ['R M L  2,000 ms is no edit', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt', { mtime: 102000 })] }, []],
    ['R M L  2,001 ms is an edit', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt', { mtime: 102001 })] }, ['upload:a.txt']],
    ['R M L  same time, other size is an edit', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt', { size: 11 })] }, ['upload:a.txt']],
    ['R M L  changed on the drive', { remote: [['a.txt', file(1, { updated_at: 'u2' })]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt')] }, ['download:a.txt']],
    ['R M L  replaced on the drive', { remote: [['a.txt', file(2)]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt')] }, ['download:a.txt']],
    ['R M L  changed on both', { remote: [['a.txt', file(1, { updated_at: 'u2' })]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt', { mtime: 200000 })] }, ['conflict:a.txt']],
    ['R M L  failed download before', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt', { status: 'error', localMtime: 0 })]], local: [local('a.txt')] }, ['conflict:a.txt']],
    ['R M L  failed upload of an edit before', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt', { status: 'error', remoteId: null })]], local: [local('a.txt')] }, ['conflict:a.txt']],
    ['R M ·  deleted here', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt')]] }, ['deleteRemote:a.txt']],
    ['R M ·  deleted here, changed there', { remote: [['a.txt', file(1, { updated_at: 'u2' })]], entries: [['a.txt', entry('a.txt')]] }, ['download:a.txt']],
    ['R M ·  failed before', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt', { status: 'error' })]] }, ['download:a.txt']],
    ['· M L  deleted there', { entries: [['a.txt', entry('a.txt')]], local: [local('a.txt')] }, ['deleteLocal:a.txt']],
    ['· M L  deleted there, changed here', { entries: [['a.txt', entry('a.txt')]], local: [local('a.txt', { mtime: 200000 })] }, ['upload:a.txt']],
    ['· M L  never synced', { entries: [['a.txt', entry('a.txt', { status: 'error' })]], local: [local('a.txt')] }, ['upload:a.txt']],
    ['· M ·  gone on both sides', { entries: [['a.txt', entry('a.txt')]] }, ['forget:a.txt']],
  ])('%s', (_name, world, expected) => {
    expect(kinds(plan(world))).toEqual(expected)
  })

  it('gives a local edit the entry it replaces, and a download what it may overwrite', () => {
    const edited = plan({ remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt', { size: 12 })] })
    expect(edited.kind === 'run' && edited.actions[0]).toMatchObject({ kind: 'upload', replaces: { id: 1 } })
    const fresh = plan({ remote: [['a.txt', file(1)]] })
    expect(fresh.kind === 'run' && fresh.actions[0]).toMatchObject({ kind: 'download', expect: null })
  })
})

describe('what is held back', () => {
  it.each<[string, World, Partial<PlanInput>, string]>([
    ['under an unreadable folder', { entries: [['d/a.txt', entry('d/a.txt')]], remote: [['d/a.txt', file(1)]], unknown: ['d'] }, {}, 'unknown'],
    ['a whole unreadable root', { entries: [['a.txt', entry('a.txt')]], remote: [['a.txt', file(1)]], unknown: [''] }, {}, 'unknown'],
    ['ignored, on the drive only', { remote: [['a.psd', file(1)]], entries: [['a.psd', entry('a.psd')]] }, { isIgnored: (k) => k.endsWith('.psd') }, 'ignored'],
    ['a folder here, a file there', { remote: [['a', file(1)]], local: [local('a', { isFolder: true, size: 0 })] }, {}, 'typeChange'],
    ['two drive entries under one name', { remote: [['a.txt', file(1)], ['a.txt', file(2)]] }, {}, 'nameClash'],
  ])('%s', (_name, world, more, why) => {
    const p = plan(world, more)
    expect(p.kind).toBe('run')
    if (p.kind !== 'run') return
    expect(p.actions.filter((a: SyncAction) => a.kind !== 'forget')).toEqual([])
    expect(p.held.map((h) => h.why)).toContain(why)
  })

  it('ends the pass before anything when a listing was incomplete or the root is gone', () => {
    const world = { remote: [['a.txt', file(1)]] as [string, DriveEntry][], entries: [['b.txt', entry('b.txt')]] as [string, SyncManifestEntry][] }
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
})

describe('folders', () => {
  const f = (key: string) => local(key, { isFolder: true, size: 0 })
  const fe = (key: string) => entry(key, { isFolder: true, localSize: 0 })

  it('go on the drive only when everything below them goes too', () => {
    const all = plan({ remote: [['d', folder(5)], ['d/a.txt', file(1)]], entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]] })
    expect(kinds(all)).toEqual(['deleteRemote:d', 'deleteRemote:d/a.txt'])
    const changed = plan({
      remote: [['d', folder(5)], ['d/a.txt', file(1, { updated_at: 'u2' })]],
      entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]],
    })
    expect(kinds(changed)).toEqual(['createLocalFolder:d', 'download:d/a.txt'])
  })

  it('go locally only when everything below them goes too', () => {
    const all = plan({ local: [f('d'), local('d/a.txt')], entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]] })
    expect(kinds(all)).toEqual(['deleteLocal:d', 'deleteLocal:d/a.txt'])
    const added = plan({ local: [f('d'), local('d/a.txt'), local('d/new.txt')], entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]] })
    expect(kinds(added)).toEqual(['createRemoteFolder:d', 'deleteLocal:d/a.txt', 'upload:d/new.txt'])
    const unreadable = plan({ local: [f('d')], entries: [['d', fe('d')], ['d/a.txt', entry('d/a.txt')]], unknown: ['d/sub'] , remote: []})
    expect(kinds(unreadable)).toContain('createRemoteFolder:d')
  })
})

describe('moves', () => {
  it('a file moved or renamed here is one move, with nothing deleted', () => {
    for (const to of ['sub/a.txt', 'renamed.txt']) {
      const p = plan({ remote: [['a.txt', file(1)], ['sub', folder(5)]], entries: [['a.txt', entry('a.txt')], ['sub', entry('sub', { isFolder: true, localSize: 0, remoteId: 5 })]], local: [local(to), local('sub', { isFolder: true, size: 0 })] })
      expect(kinds(p)).toEqual([`moveRemote:a.txt>${to}`])
    }
  })

  it('a folder moved here carries its contents in one move', () => {
    const p = plan({
      remote: [['d', folder(5)], ['d/a.txt', file(1)], ['d/b.txt', file(2, { size: 3 })], ['e', folder(6)]],
      entries: [['d', entry('d', { isFolder: true, localSize: 0, remoteId: 5 })], ['d/a.txt', entry('d/a.txt')], ['d/b.txt', entry('d/b.txt', { remoteId: 2, localSize: 3 })], ['e', entry('e', { isFolder: true, localSize: 0, remoteId: 6 })]],
      local: [local('e', { isFolder: true, size: 0 }), local('e/d', { isFolder: true, size: 0 }), local('e/d/a.txt'), local('e/d/b.txt', { size: 3 })],
    })
    expect(kinds(p)).toEqual(['moveRemote:d>e/d'])
  })

  it('two equal candidates are no move', () => {
    const p = plan({
      remote: [['x/a.txt', file(1)], ['y/a.txt', file(2)]],
      entries: [['x/a.txt', entry('x/a.txt')], ['y/a.txt', entry('y/a.txt', { remoteId: 2 })]],
      local: [local('a.txt')],
    })
    expect(kinds(p)).toEqual(['deleteRemote:x/a.txt', 'deleteRemote:y/a.txt', 'upload:a.txt'])
  })
})

describe('the safety brake', () => {
  const synced = (n: number, missing: number): World => {
    const w: World = { remote: [], entries: [], local: [] }
    for (let i = 0; i < n; i++) {
      const k = `f${i}.bin`
      w.remote!.push([k, file(i + 1, { size: i })])
      w.entries!.push([k, entry(k, { remoteId: i + 1, localSize: i })])
      if (i >= missing) w.local!.push(local(k, { size: i }))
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

  it('stays out of the way when disabled or overridden once, and does not count moves', () => {
    expect(plan(synced(20, 10)).kind).toBe('run')
    expect(plan(synced(20, 10), { safetyBrake: brake, brakeOverride: true }).kind).toBe('run')
    const w = synced(2, 2)
    w.local = [local('moved/f1.bin', { size: 1 })]
    const p = plan(w, { safetyBrake: { ...brake, maxDeletedPercentThreshold: 60 } })
    expect(p.kind).toBe('run')
  })
})

describe('folder pairs', () => {
  const pair = (direction: 'two_way' | 'upload_only' | 'download_only') => ({ tree: { kind: 'pair' as const, direction } })
  it.each<[string, 'upload_only' | 'download_only', World, string[]]>([
    ['upload only never replaces', 'upload_only', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt', { size: 20 })] }, []],
    ['upload only uploads what is new', 'upload_only', { local: [local('n.txt')] }, ['upload:n.txt']],
    ['upload only never deletes', 'upload_only', { entries: [['a.txt', entry('a.txt')]], local: [local('a.txt')] }, []],
    ['download only never deletes on the drive', 'download_only', { remote: [['a.txt', file(1)]], entries: [['a.txt', entry('a.txt')]] }, []],
    ['download only brings changes', 'download_only', { remote: [['a.txt', file(1, { updated_at: 'u2' })]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt')] }, ['download:a.txt']],
    ['download only keeps a local edit', 'download_only', { remote: [['a.txt', file(1, { updated_at: 'u2' })]], entries: [['a.txt', entry('a.txt')]], local: [local('a.txt', { size: 5 })] }, []],
  ])('%s', (_name, direction, world, expected) => {
    expect(kinds(plan(world, pair(direction)))).toEqual(expected)
  })
})

describe('names the drive would store under another form', () => {
  it('holds a local name that differs from another only in case, or is not composed', () => {
    const nfd = 'cafe\u0301.txt'
    const p = plan({ remote: [['Case.txt', file(1)]], local: [local('case.txt'), local(nfd), local('plain.txt')] })
    expect(kinds(p)).toEqual(['download:Case.txt', 'upload:plain.txt'])
    expect(p.kind === 'run' && p.held.map((h) => `${h.key}:${h.why}`).sort()).toEqual([`${nfd}:nameClash`, 'case.txt:nameClash'].sort())
  })
})

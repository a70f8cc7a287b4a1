// Scenarios of two-way sync against the real local service and a real folder.
// After every scenario no version of any file may be lost: each is still in
// the folder, on the drive, or in the drive's trash.

import { mkdirSync, statSync, symlinkSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { uploadHost } from '@korvantis/upload-core'
import { STORAGE_KEYS } from '../storage'
import { serviceSuite } from '../../testing/suite'
import { SyncWorld, sha, type WorldOptions } from '../../testing/syncWorld'
import type { DrivePort } from './ports'

const suite = serviceSuite()
let world: SyncWorld

async function fresh(options: WorldOptions = {}): Promise<SyncWorld> {
  world = new SyncWorld(suite.service, options)
  await world.signIn()
  await world.start()
  return world
}

/** Files that stay untouched, so that a few deletions stay under the brake's share. */
function filler(w: SyncWorld, n = 8): void {
  for (let i = 0; i < n; i++) w.write(`filler/f${i}.txt`, `filler ${i} ${w.root}`)
}

afterEach(() => {
  if (!world) return
  const lost = world.lostVersions()
  world.close()
  world = undefined as unknown as SyncWorld
  expect(lost, 'versions lost').toEqual([])
})

/** Both sides hold the same files with the same contents. */
/** Uploads begun: each starts with one single-request upload or one multipart start. */
const uploadsIn = (counts: Record<string, number>) =>
  (counts['POST /api/client/v1/drive/upload'] ?? 0) + (counts['POST /api/client/v1/drive/upload/init'] ?? 0)

function expectConverged(w: SyncWorld): void {
  // What sync held back says why the two sides differ, when they do.
  expect(Object.fromEntries(w.localTree()), JSON.stringify(w.engine.getAttention())).toEqual(Object.fromEntries(w.remoteTree()))
}

async function expectQuiet(w: SyncWorld): Promise<void> {
  await suite.service.harness.clearRequests()
  await w.sync()
  const { requests } = await suite.service.harness.requests()
  const writes = requests.filter((r) => r.method !== 'GET')
  expect(writes, 'a second pass changes nothing').toEqual([])
}

describe('first sync and edits', () => {
  it('brings files both ways, then settles', async () => {
    const w = await fresh()
    w.write('local.txt', 'from here')
    w.write('docs/deep/a.md', 'nested here')
    await w.remoteWrite('remote.txt', 'from the drive')
    await w.remoteWrite('photos/2024/b.jpg', 'picture')
    await w.sync()
    expectConverged(w)
    expect(w.read('photos/2024/b.jpg')).toBe('picture')
    // Badged before it takes its name, so the badge comes with the file.
    expect(w.badges.some(([p, s]) => s === 'synced' && p.startsWith('photos/2024/.korvantis_tmp_') && p.endsWith('-b.jpg'))).toBe(true)
    await expectQuiet(w)
  })

  it('brings down a file larger than one read piece intact, through its own temporary name', async () => {
    const w = await fresh()
    const big = 'large file line\n'.repeat(600_000) // about 9 MiB: two byte ranges
    await w.remoteWrite('media/big.log', big)
    await w.sync()
    expect(sha(w.read('media/big.log'))).toBe(sha(big))
    expectConverged(w)
  })

  it('carries edits made on either side', async () => {
    const w = await fresh()
    w.write('a.txt', 'one')
    await w.remoteWrite('b.txt', 'two')
    await w.sync()
    w.edit('a.txt', 'one, edited here')
    await w.remoteEdit('b.txt', 'two, edited there')
    await w.sync()
    expectConverged(w)
    expect(w.read('b.txt')).toBe('two, edited there')
    await expectQuiet(w)
  })

  it('a file edited four passes in a row leaves one drive entry with the last content', async () => {
    const w = await fresh()
    w.write('notes.txt', 'v0')
    await w.sync()
    for (let i = 1; i <= 4; i++) {
      w.edit('notes.txt', `v${i} ` + 'x'.repeat(i))
      await w.sync()
    }
    expect([...w.remoteTree().entries()]).toEqual([['notes.txt', sha('v4 xxxx')]])
    expect(w.read('notes.txt')).toBe('v4 xxxx')
    await expectQuiet(w)
  })
})

describe('new small files', () => {
  // A file edited after its hash was taken — a few uploads ahead by the pass,
  // or in the call that sends it — is refused by the byte step and goes up as it is now.
  it.each([
    ['hashed ahead of their uploads', 'ahead'],
    ['hashed in the call that sends them', 'in the call'],
  ] as const)('%s, go up as they are even when one is edited after its hash', async (_, where) => {
    let edits = 0
    const editOnce = (path: string) => {
      if (path.endsWith('/edited.txt') && edits++ === 0) world.edit('batch/edited.txt', 'edited once its hash was taken')
    }
    const w = await fresh({
      wrap: (ports) =>
        where === 'ahead'
          ? {
              ...ports,
              // A host that sends no small file whole: the pass hashes ahead.
              transfers: { ...ports.transfers, hashesItself: () => false },
              fs: {
                ...ports.fs,
                async hashWithStatus(path) {
                  const taken = await ports.fs.hashWithStatus!(path)
                  editOnce(path)
                  return taken
                },
              },
            }
          : ports,
    })
    if (where === 'in the call') {
      const host = uploadHost()
      const hash = host.checksumWithStatus!
      host.checksumWithStatus = async (path) => {
        const taken = await hash(path)
        editOnce(path)
        return taken
      }
    }
    for (let i = 0; i < 12; i++) w.write(`batch/f${i}.txt`, `small ${i}`)
    // The user replaces this version mid-pass; a copy of it stays, so that no version is sync's to lose.
    w.write('batch/edited.txt', 'before')
    w.write('kept/copy.txt', 'before')
    await w.sync()
    await w.sync()
    expect(edits).toBeGreaterThan(0)
    expect(w.remoteTree().get('batch/edited.txt')).toBe(sha('edited once its hash was taken'))
    expectConverged(w)
    await expectQuiet(w)
  })

  // Invariant: a file shows "synced" only for content the drive holds.
  it('a file edited between its upload and the badge its upload sets is recorded as changed, and the next pass sends the edit', async () => {
    const w = await fresh()
    const host = uploadHost()
    const badge = host.badgeWithStatus!
    let edits = 0
    host.badgeWithStatus = async (path, status) => {
      if (path.endsWith('/late.txt') && edits++ === 0) w.edit('late.txt', 'edited after it went up')
      return badge(path, status)
    }
    w.write('late.txt', 'as it went up')
    await w.sync()
    expect(edits).toBe(1)
    expect(w.remoteTree().get('late.txt')).toBe(sha('as it went up'))
    await w.sync()
    expect(w.remoteTree().get('late.txt')).toBe(sha('edited after it went up'))
    expect(w.badges.filter(([p]) => p === 'late.txt').at(-1)).toEqual(['late.txt', 'synced'])
    expectConverged(w)
    await expectQuiet(w)
  })
})

describe('deletions', () => {
  it('crossing edits and deletions keep the edited side', async () => {
    const w = await fresh()
    filler(w)
    for (const n of ['dl.txt', 'dr.txt']) await w.remoteWrite(n, `base ${n}`)
    await w.sync()
    // Deleted here while edited there, and edited here while deleted there.
    w.remove('dl.txt')
    await w.remoteEdit('dl.txt', 'edited on the drive')
    w.edit('dr.txt', 'edited here')
    await w.remoteDelete('dr.txt')
    await w.sync()
    expect(w.read('dl.txt')).toBe('edited on the drive')
    expect(w.read('dr.txt')).toBe('edited here')
    expectConverged(w)
  })

  it('plain deletions on each side reach the other; a folder goes only as a whole', async () => {
    const w = await fresh()
    filler(w)
    w.write('gone-here.txt', 'a')
    w.write('keep/inside.txt', 'b')
    await w.remoteWrite('gone-there.txt', 'c')
    await w.remoteWrite('dir/x.txt', 'd')
    await w.sync()
    w.remove('gone-here.txt')
    await w.remoteDelete('gone-there.txt')
    w.remove('dir')
    await w.sync()
    expect(w.exists('gone-there.txt')).toBe(false)
    expect(w.remoteTree().has('gone-here.txt')).toBe(false)
    expect(w.remoteFolders().has('dir')).toBe(false)
    expectConverged(w)
  })

  it('an edit whose upload failed for good is not overwritten by the next pass', async () => {
    const w = await fresh()
    filler(w)
    w.write('draft.txt', 'first')
    await w.sync()
    w.edit('draft.txt', 'the only copy of this edit')
    // Three attempts, each an init and the one-request form it falls back to.
    await suite.service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/upload*', status: 503, times: 6 })
    await w.sync()
    expect(w.engine.getManifestManager().getEntry('draft.txt')?.status).toBe('error')
    await w.sync(2)
    expect([...w.localTree().keys()].map((k) => w.read(k))).toContain('the only copy of this edit')
    expect([...w.remoteTree().values()]).toContain(sha('the only copy of this edit'))
    expectConverged(w)
  })

  it('both sides changed: the local version becomes a conflicted copy, nothing overwritten', async () => {
    const w = await fresh()
    filler(w)
    w.write('report.txt', 'base')
    await w.sync()
    w.edit('report.txt', 'mine')
    await w.remoteEdit('report.txt', 'theirs')
    await w.sync()
    expect(w.read('report.txt')).toBe('theirs')
    const copies = [...w.localTree().keys()].filter((k) => k.includes('(Conflicted Copy'))
    expect(copies).toHaveLength(1)
    expect(w.read(copies[0])).toBe('mine')
    expect(w.engine.getConflicts()).toHaveLength(1)
    expectConverged(w)

    // Keeping the local version puts it back at the first path.
    await w.engine.resolveConflict(w.engine.getConflicts()[0].id, 'local')
    await w.sync()
    expect(w.read('report.txt')).toBe('mine')
    expect(w.engine.getConflicts()).toEqual([])
    expectConverged(w)
  })
})

describe('moves', () => {
  it('a file moved or renamed here costs one request and no upload', async () => {
    const w = await fresh()
    w.write('a/report.txt', 'some content')
    w.write('b/keep.txt', 'other')
    w.write('r.txt', 'rename me')
    await w.sync()
    w.move('a/report.txt', 'b/report.txt')
    w.move('r.txt', 'renamed.txt')
    await suite.service.harness.clearRequests()
    await w.sync()
    const { counts } = await suite.service.harness.requests()
    expect(counts['POST /api/client/v1/drive/move']).toBe(1)
    expect(Object.keys(counts).filter((k) => k.startsWith('PUT /api/client/v1/drive/entries/'))).toHaveLength(1)
    expect(uploadsIn(counts)).toBe(0)
    expect(counts['DELETE /api/client/v1/drive/entries'] ?? 0).toBe(0)
    expectConverged(w)
    await expectQuiet(w)
  })

  it('a folder moved here is one move; moves on the drive arrive as moves', async () => {
    const w = await fresh()
    w.write('proj/one.txt', '1')
    w.write('proj/sub/two.txt', '22')
    w.write('archive/.keep', 'k')
    await w.remoteWrite('inbox/mail.txt', 'mail')
    await w.sync()
    w.move('proj', 'archive/proj')
    await w.remoteMove('inbox/mail.txt', 'archive')
    await suite.service.harness.clearRequests()
    await w.sync()
    const { counts } = await suite.service.harness.requests()
    expect(counts['POST /api/client/v1/drive/move']).toBe(1)
    expect(uploadsIn(counts)).toBe(0)
    expect(Object.keys(counts).filter((k) => k.endsWith('/download'))).toEqual([])
    expect(w.read('archive/mail.txt')).toBe('mail')
    expectConverged(w)
    await expectQuiet(w)
  })
})

describe('moves of whole folders', () => {
  it('a folder holding a file not yet synced moves as one, without the safety brake', async () => {
    const w = await fresh()
    for (let i = 0; i < 12; i++) w.write(`photos/p${i}.jpg`, `photo ${i}`)
    await w.sync()
    w.write('photos/new.jpg', 'taken just now')
    w.move('photos', 'archive-2024')
    await suite.service.harness.clearRequests()
    await w.sync()
    expect(w.engine.getMassDeletionAlert()).toBeNull()
    const { counts } = await suite.service.harness.requests()
    expect(uploadsIn(counts)).toBe(1)
    expect(counts['DELETE /api/client/v1/drive/entries'] ?? 0).toBe(0)
    expectConverged(w)
    await expectQuiet(w)
  })
})

describe('when the pass cannot see everything', () => {
  it('a failed listing ends the pass before anything is deleted', async () => {
    const w = await fresh()
    await w.remoteWrite('a.txt', 'a')
    await w.sync()
    w.remove('a.txt')
    await suite.service.harness.addFault({ method: 'GET', path: '/api/client/v1/drive/entries', status: 500, times: 1 })
    await w.sync()
    expect(w.remoteTree().has('a.txt')).toBe(true)
  })

  it('a page failing in the middle of a folder ends the pass before anything is deleted', async () => {
    let failPage = false
    const w = await fresh({
      perPage: 2,
      wrap: (ports) => ({
        ...ports,
        drive: {
          ...ports.drive,
          listPage: (id, page) => (failPage && page === 2 ? Promise.reject(new Error('page lost')) : ports.drive.listPage(id, page)),
        } as DrivePort,
      }),
    })
    for (const n of ['1', '2', '3', '4', '5']) await w.remoteWrite(`f${n}.txt`, `file ${n}`)
    await w.sync()
    expect(w.localTree().size).toBe(5)
    failPage = true
    await w.sync()
    expect(w.localTree().size).toBe(5)
    failPage = false
    await w.sync()
    expectConverged(w)
  })

  it('an unreadable folder is neither deleted on the drive nor filled again', async () => {
    let locked = false
    const w = await fresh({
      wrap: (ports) => ({
        ...ports,
        fs: {
          ...ports.fs,
          readDir: (p) => (locked && p.endsWith('/locked') ? Promise.reject(new Error('EACCES: permission denied')) : ports.fs.readDir(p)),
        },
      }),
    })
    filler(w, 2)
    w.write('locked/secret.txt', 's')
    await w.sync()
    locked = true
    await w.remoteWrite('locked/new-there.txt', 'n')
    await w.sync()
    expect(w.remoteTree().has('locked/secret.txt')).toBe(true)
    expect(w.exists('locked/new-there.txt')).toBe(false)
    expect(w.engine.getAttention()).toContainEqual({ tree: 'root', path: 'locked', kind: 'unreadable' })
    locked = false
    await w.sync()
    expectConverged(w)
  })

  it('a root that is gone, or lost its marker, is skipped while entries remember it', async () => {
    const w = await fresh()
    w.write('a.txt', 'a')
    await w.remoteWrite('b.txt', 'b')
    await w.sync()
    // The disk holding the root is unmounted: an empty folder in its place.
    w.remove('a.txt')
    w.remove('b.txt')
    w.remove('.korvantis_sync')
    await w.sync()
    expect([...w.remoteTree().keys()].sort()).toEqual(['a.txt', 'b.txt'])
    expect(w.exists('a.txt')).toBe(false)
  })

  it('symbolic links are not followed, so nothing outside the root is synced or deleted', async () => {
    const w = await fresh()
    const outside = join(tmpdir(), `korvantis-outside-${Date.now()}`)
    mkdirSync(outside)
    writeFileSync(join(outside, 'private.txt'), 'not for the drive')
    symlinkSync(outside, w.path('link'))
    w.write('plain.txt', 'p')
    await w.sync()
    expect([...w.remoteTree().keys()]).toEqual(['plain.txt'])
    expect(statSync(join(outside, 'private.txt')).size).toBeGreaterThan(0)
  })
})

describe('account, root and ignore rules', () => {
  it("another account signing in neither scans nor uploads the first one's folder, and the first comes back to its own setup", async () => {
    const listed: string[] = []
    const w = await fresh({ wrap: (p) => ({ ...p, fs: { ...p.fs, readDir: (path) => (listed.push(path), p.fs.readDir(path)) } }) })
    w.write('mine.txt', 'mine')
    await w.sync()
    const first = { userId: w.userId, token: w.token }
    // Another person signs in on this machine, with a drive of their own.
    await w.signIn()
    await w.engine.switchAccount(String(w.userId))
    expect([w.engine.getSyncRoot(), w.engine.getFolderPairs(), w.engine.getStats().totalSyncedFiles]).toEqual([null, [], 0])
    // Even handed the first account's folder, a pass of this one reads none of it and sends nothing.
    await w.engine.setSyncRoot(w.root)
    await suite.service.harness.clearRequests()
    listed.length = 0
    await w.sync()
    expect(uploadsIn((await suite.service.harness.requests()).counts)).toBe(0)
    expect(w.remoteTree().size).toBe(0)
    expect(listed.filter((p) => p.startsWith(w.root))).toEqual([])
    expect(w.engine.getAttention()).toContainEqual({ tree: 'root', path: '', kind: 'passSkipped', detail: 'otherAccount' })
    await w.engine.setSyncRoot(null)

    // The first person signs back in: the folder and its record are theirs
    // again, nothing goes up twice, and a new file goes up.
    w.userId = first.userId
    w.token = first.token
    localStorage.setItem(STORAGE_KEYS.token, first.token)
    await w.engine.switchAccount(String(first.userId))
    expect(w.engine.getSyncRoot()).toBe(w.root)
    expect(w.engine.getManifestManager().getEntry('mine.txt')?.status).toBe('synced')
    w.write('later.txt', 'later')
    await suite.service.harness.clearRequests()
    await w.sync()
    expect(uploadsIn((await suite.service.harness.requests()).counts)).toBe(1)
    expect([...w.remoteTree().keys()].sort()).toEqual(['later.txt', 'mine.txt'])
    expect(w.read('mine.txt')).toBe('mine')
  })

  it('a new root is merged, and the old root is left as it was', async () => {
    const w = await fresh()
    w.write('old.txt', 'old')
    await w.sync()
    const oldRoot = w.root
    const next = join(tmpdir(), `korvantis-newroot-${Date.now()}`)
    mkdirSync(next)
    writeFileSync(join(next, 'other.txt'), 'other')
    w.versions.add(sha('other'))
    await w.engine.setSyncRoot(next)
    await w.engine.triggerReconcile()
    expect(w.remoteTree().has('old.txt')).toBe(true)
    expect(w.remoteTree().has('other.txt')).toBe(true)
    expect(statSync(join(oldRoot, 'old.txt')).isFile()).toBe(true)
  })

  it('a new ignore pattern leaves matching files alone on both sides', async () => {
    const w = await fresh()
    w.write('art/big.psd', 'layers')
    await w.remoteWrite('art/other.psd', 'more layers')
    await w.sync()
    w.engine.setIgnorePatterns(['*.psd'])
    w.remove('art/big.psd')
    await w.remoteDelete('art/other.psd')
    await w.sync()
    expect(w.remoteTree().has('art/big.psd')).toBe(true)
    expect(w.exists('art/other.psd')).toBe(true)
  })
})

describe('hostile names from the drive', () => {
  it('never become paths outside their folder, nor the engine own files', async () => {
    const hostile = ['..', '.', 'a/b', 'nul\0name', 'back\\slash', ' padded ', 'é'.repeat(200)]
    const w = await fresh({
      wrap: (ports) => ({
        ...ports,
        drive: {
          ...ports.drive,
          async listPage(id, page) {
            const answer = await ports.drive.listPage(id, page)
            if (id !== null) return answer
            const fake = (name: string, i: number) => ({ id: 900000 + i, name, type: 'text', extension: '', size: 3, parent_id: null, updated_at: 'x' })
            return { ...answer, files: [...answer.files, ...hostile.map(fake)] }
          },
        } as DrivePort,
      }),
    })
    await w.remoteWrite('.korvantis_sync/manifest.json', '{"entries":{"x":{}}}')
    await w.remoteWrite('Case.txt', 'upper')
    w.write('case.txt', 'lower')
    await w.sync()
    expect([...w.localTree().keys()].sort()).toEqual(['Case.txt', 'case.txt'])
    const refused = w.engine.getAttention().filter((a) => a.kind === 'nameRefused').map((a) => a.detail).sort()
    expect(refused).toEqual(['blank', 'reserved', 'reserved', 'separator', 'separator', 'separator', 'tooLong'])
    expect(w.engine.getAttention()).toContainEqual({ tree: 'root', path: 'case.txt', kind: 'nameClash' })
  })
})

describe('the safety brake', () => {
  it('trips at the thresholds, and keeping the cloud files brings them back', async () => {
    const w = await fresh()
    for (let i = 0; i < 12; i++) w.write(`f${i}.txt`, `file ${i}`)
    await w.sync()
    for (let i = 0; i < 10; i++) w.remove(`f${i}.txt`)
    await w.sync()
    const alert = w.engine.getMassDeletionAlert()
    expect(alert?.count).toBe(10)
    expect(w.engine.isPaused).toBe(true)
    expect(w.remoteTree().size).toBe(12)
    await w.engine.cancelMassDeletion(alert!.id)
    await w.engine.getManifestManager().flush()
    expect(w.localTree().size).toBe(12)
    expect(w.engine.getMassDeletionAlert()).toBeNull()
    expectConverged(w)
  })

  it('deleting on the cloud after confirming removes the files there', async () => {
    const w = await fresh()
    for (let i = 0; i < 10; i++) w.write(`f${i}.txt`, `file ${i}`)
    await w.sync()
    for (let i = 0; i < 10; i++) w.remove(`f${i}.txt`)
    await w.sync()
    await w.engine.confirmMassDeletion(w.engine.getMassDeletionAlert()!.id)
    expect(w.remoteTree().size).toBe(0)
  })

  it('confirming deletes exactly the files the user was shown, not one removed since', async () => {
    const w = await fresh()
    for (let i = 0; i < 12; i++) w.write(`f${i}.txt`, `file ${i}`)
    await w.sync()
    for (let i = 0; i < 10; i++) w.remove(`f${i}.txt`)
    await w.sync()
    const alert = w.engine.getMassDeletionAlert()!
    expect([alert.files, alert.folders]).toEqual([10, 0])
    w.remove('f10.txt') // after the question was asked
    await w.engine.confirmMassDeletion(alert.id)
    expect([...w.remoteTree().keys()].sort()).toEqual(['f10.txt', 'f11.txt'])
  })
})

describe('interruptions', () => {
  it('a pass cut short (the page reloaded) is finished by the next one', async () => {
    const w = await fresh()
    for (let i = 0; i < 6; i++) await w.remoteWrite(`d/f${i}.txt`, `remote ${i}`)
    for (let i = 0; i < 6; i++) w.write(`u/f${i}.txt`, `local ${i}`)
    // The page goes away in the middle of the transfers: nothing after is recorded.
    const pass = w.engine.triggerReconcile()
    await new Promise((r) => setTimeout(r, 30))
    w.engine.pause()
    await pass
    w.makeEngine()
    await w.engine.getManifestManager().whenLoaded()
    await w.sync(2)
    expectConverged(w)
    await expectQuiet(w)
  })

  it('a file written while it is scanned is not overwritten and its last content reaches the drive', async () => {
    const w = await fresh()
    w.write('live.log', 'line 1\n')
    await w.sync()
    // The file grows right after the scan has read its folder.
    let writes = 0
    const fs = (w.engine as unknown as { fs: import('./ports').SyncFs }).fs
    const readDir = fs.readDir.bind(fs)
    fs.readDir = async (p) => {
      const listed = await readDir(p)
      if (p === w.root && writes++ === 0) w.edit('live.log', 'line 1\nline 2\n')
      return listed
    }
    await w.remoteEdit('live.log', 'edited on the drive\n')
    await w.sync(2)
    const copies = [...w.localTree().keys()].filter((k) => k.includes('Conflicted Copy'))
    expect(copies.map((c) => w.read(c))).toContain('line 1\nline 2\n')
    expectConverged(w)
  })
})

describe('versions that were lost before', () => {
  it('a same-size edit made right after a pass, and one that kept its time, are both uploaded', async () => {
    const w = await fresh()
    filler(w)
    w.write('quick.txt', 'aaaa')
    w.write('kept.txt', 'bbbb', 1_700_000_000_000)
    await w.sync()
    w.write('quick.txt', 'AAAA') // same size, within the same second
    w.write('kept.txt', 'BBBB', 1_700_000_000_000) // as cp -p would
    await w.sync()
    expect(w.remoteTree().get('quick.txt')).toBe(sha('AAAA'))
    expect(w.remoteTree().get('kept.txt')).toBe(sha('BBBB'))
    await expectQuiet(w)
  })

  it('the same name on both sides with the same size but other content is never adopted', async () => {
    const w = await fresh()
    w.write('same.txt', 'mine')
    await w.remoteWrite('same.txt', 'them')
    await w.sync()
    const contents = new Set([...w.localTree().keys()].filter((k) => k.startsWith('same')).map((k) => w.read(k)))
    expect(contents).toEqual(new Set(['mine', 'them']))
    expectConverged(w)
  })

  it.each(['prefer_cloud', 'prefer_local'] as const)('%s keeps a version the other side never held as a copy', async (strategy) => {
    const w = await fresh()
    w.engine.setConflictStrategy(strategy)
    w.write('both.txt', 'local only, longer')
    await w.remoteWrite('both.txt', 'drive only')
    await w.sync(2)
    const contents = [...w.localTree().keys()].map((k) => w.read(k))
    expect(contents).toContain('local only, longer')
    expect(contents).toContain('drive only')
    expect(w.read('both.txt')).toBe(strategy === 'prefer_cloud' ? 'drive only' : 'local only, longer')
    expectConverged(w)
  })

  it('a skipped pass neither stamps "Last synced" nor brings back the unmounted folder', async () => {
    const w = await fresh()
    w.write('a.txt', 'a')
    await w.sync()
    const stamped = w.engine.getManifestManager().getManifest().lastFullSyncAt
    w.remove('') // the disk is unmounted: the folder itself is gone
    await w.engine.triggerReconcile()
    await w.engine.getManifestManager().flush()
    w.engine.setConflictStrategy('keep_both') // a settings save while it is gone
    await w.engine.getManifestManager().flush()
    expect(w.exists('')).toBe(false)
    expect(w.engine.lastOutcome).toEqual({ kind: 'skipped', why: 'rootMissing' })
    expect(w.engine.getManifestManager().getManifest().lastFullSyncAt).toBe(stamped)
    expect(w.engine.getAttention()).toContainEqual({ tree: 'root', path: '', kind: 'passSkipped', detail: 'rootMissing' })
    expect(w.remoteTree().has('a.txt')).toBe(true)
    mkdirSync(w.root) // keep the world's clean-up simple
  })

  it("a record the page's storage dropped (over its quota) is not taken for none when the unmounted folder's copy cannot be read", async () => {
    const w = await fresh()
    w.write('a.txt', 'a')
    await w.sync()
    const manager = w.engine.getManifestManager()
    await manager.flush()
    // What the storage keeps when it drops the writes of a grown record: the
    // record as it was before it held any entry.
    const key = manager.storageKey!
    localStorage.setItem(key, JSON.stringify({ ...JSON.parse(localStorage.getItem(key)!), entries: {}, savedAt: 1 }))
    w.remove('') // the disk is unmounted
    const engine = w.makeEngine() // the program starts again
    await engine.getManifestManager().whenLoaded()
    await engine.triggerReconcile()
    await engine.getManifestManager().flush()
    expect(engine.lastOutcome).toEqual({ kind: 'skipped', why: 'rootMissing' })
    expect(w.exists('')).toBe(false)
    mkdirSync(w.root) // keep the world's clean-up simple
  })

  it.each([
    ['the old entry could not be trashed', { method: 'DELETE', path: '/api/client/v1/drive/entries' }],
    ['the new entry could not take the name', { method: 'PUT', path: '/api/client/v1/drive/entries/*' }],
  ])('a replacement cut short (%s) is finished by the next pass, leaving one entry', async (_name, fault) => {
    const w = await fresh()
    filler(w)
    w.write('doc.txt', 'version one')
    await w.sync()
    w.edit('doc.txt', 'version two, longer')
    await suite.service.harness.addFault({ ...fault, status: 500, times: 3 })
    await w.sync()
    await fetch(`${suite.service.url}/__test/faults`, { method: 'DELETE' })
    await w.sync()
    expect([...w.remoteTree().entries()].filter(([k]) => k.startsWith('doc'))).toEqual([['doc.txt', sha('version two, longer')]])
    expect(w.read('doc.txt')).toBe('version two, longer')
    expect(w.engine.getConflicts()).toEqual([])
    await expectQuiet(w)
  })

  it('what sync removes here goes to the user trash, whole', async () => {
    const w = await fresh()
    filler(w)
    w.write('old/a.txt', 'keep me somewhere')
    await w.sync()
    await w.remoteDelete('old')
    await w.sync()
    expect(w.exists('old')).toBe(false)
    expect(w.trashTree().get('old/a.txt')).toBe(sha('keep me somewhere'))
  })
})

describe('folder pairs one way', () => {
  /** A pair of the folder "pair" here and "Pair" on the drive, with the root not synced. */
  async function paired(direction: 'download_only' | 'upload_only'): Promise<SyncWorld> {
    const w = await fresh()
    await w.engine.setSyncRoot(null)
    const remoteFolderId = await w.remoteMkdir('Pair')
    w.engine.addFolderPair({
      id: 'p1', localPath: w.path('pair'), remoteFolderId, remoteFolderName: 'Pair', syncDirection: direction,
      enabled: true, lastSyncedAt: null, status: 'idle', itemCount: 0, errorMessage: null,
    })
    return w
  }
  const downloads = async () =>
    (await suite.service.harness.requests()).requests.filter((r) => r.method === 'GET' && r.path.endsWith('/download')).length

  it('download-only brings back what was removed here, keeps an edit made here and sends nothing up', async () => {
    const w = await paired('download_only')
    await w.remoteWrite('Pair/kept.txt', 'from the drive')
    await w.remoteWrite('Pair/edited.txt', 'drive version')
    await w.sync()
    expect(w.read('pair/kept.txt')).toBe('from the drive')
    w.remove('pair/kept.txt')
    w.edit('pair/edited.txt', 'changed here, and longer')
    w.write('pair/mine.txt', 'only here')
    await suite.service.harness.clearRequests()
    await w.sync(2)
    expect(w.read('pair/kept.txt')).toBe('from the drive')
    expect(w.read('pair/edited.txt')).toBe('changed here, and longer')
    expect(await downloads()).toBe(1) // kept.txt once; the edit is not fetched over and over
    expect(w.remoteTree()).toEqual(new Map([['Pair/kept.txt', sha('from the drive')], ['Pair/edited.txt', sha('drive version')]]))
    await expectQuiet(w)
  })

  it('upload-only sends again what was removed on the drive and takes nothing down', async () => {
    const w = await paired('upload_only')
    w.write('pair/sent.txt', 'from here')
    await w.sync()
    expect(w.remoteTree().get('Pair/sent.txt')).toBe(sha('from here'))
    await w.remoteDelete('Pair/sent.txt')
    await w.remoteWrite('Pair/theirs.txt', 'only on the drive')
    w.edit('pair/sent.txt', 'from here, edited')
    await suite.service.harness.clearRequests()
    await w.sync(2)
    expect(w.remoteTree().get('Pair/sent.txt')).toBe(sha('from here, edited'))
    expect(w.exists('pair/theirs.txt')).toBe(false)
    expect(await downloads()).toBe(0)
    await expectQuiet(w)
  })
})

describe('names', () => {
  it('a name in decomposed form here is the composed name on the drive: one file, synced once', async () => {
    const w = await fresh()
    w.write('cafe\u0301.txt', 'here')
    await w.remoteWrite('Re\u0301sume\u0301/notes.txt'.normalize('NFC'), 'there')
    w.write('Re\u0301sume\u0301/local.txt', 'also here')
    await w.sync()
    expect([...w.remoteTree().keys()].sort()).toEqual(['Résumé/local.txt', 'Résumé/notes.txt', 'café.txt'].map((k) => k.normalize('NFC')).sort())
    // The drive's file lands in the folder that is already here, under its name here.
    expect(w.read('Re\u0301sume\u0301/notes.txt')).toBe('there')
    expect([...w.localTree().keys()].filter((k) => k.normalize('NFC').startsWith('Résumé'.normalize('NFC')))).toHaveLength(2)
    await expectQuiet(w)
  })

  it('a rename that changes only the case costs one rename on the drive', async () => {
    const w = await fresh()
    w.write('Report.txt', 'the report')
    await w.sync()
    w.move('Report.txt', 'report.txt')
    await suite.service.harness.clearRequests()
    await w.sync()
    const { requests } = await suite.service.harness.requests()
    expect(requests.filter((r) => r.method !== 'GET').map((r) => r.method)).toEqual(['PUT'])
    expect([...w.remoteTree().keys()]).toEqual(['report.txt'])
    await expectQuiet(w)
  })

  it('a drive name of 250 bytes arrives whole, through a temporary name the folder can hold', async () => {
    const w = await fresh()
    const name = `${'é'.repeat(123)}.txt` // 246 bytes + 4
    await w.remoteWrite(name, 'long name')
    await w.sync()
    expect(w.read(name)).toBe('long name')
    await expectQuiet(w)
  })

  it.each([
    ['a trailing blank', 'trailing.txt ', 'nameRefused'],
    ['a backslash', 'back\\slash.txt', 'nameRefused'],
    ['a twin that differs in case', 'Twin.txt', 'nameClash'],
  ])('a name the drive cannot hold (%s) stays here, is shown and marked', async (_what, name, kind) => {
    const w = await fresh()
    if (kind === 'nameClash') w.write('twin.txt', 'the other twin')
    w.write(name, 'held back')
    await w.sync()
    expect(w.remoteTree().has(name)).toBe(false)
    expect(w.read(name)).toBe('held back')
    expect(w.engine.getAttention()).toContainEqual(expect.objectContaining({ path: name, kind }))
    expect(w.badges).toContainEqual([name, 'conflict'])
    await expectQuiet(w)
  })
})

describe('when the service stops answering', () => {
  it('a listing that never answers ends the pass by its time limit; nothing is decided and the next pass runs', async () => {
    const w = await fresh({ timeoutMs: 300 })
    filler(w)
    w.write('a.txt', 'a')
    await w.sync()
    await suite.service.harness.addFault({ method: 'GET', path: '/api/client/v1/drive/entries', hang: true, times: 1 })
    w.remove('a.txt')
    await expect(w.engine.reconcile()).resolves.toEqual({ kind: 'skipped', why: 'listingIncomplete' })
    expect(w.engine.getAttention()).toContainEqual({ tree: 'root', path: '', kind: 'passSkipped', detail: 'listingIncomplete' })
    expect(w.remoteTree().has('a.txt')).toBe(true)
    await expect(w.engine.reconcile()).resolves.toMatchObject({ kind: 'ran' })
    expect(w.remoteTree().has('a.txt')).toBe(false)
  })

  it('a download that never sends a byte is ended by the watchdog, shown, and done by the next pass', async () => {
    const w = await fresh({ stallMs: 400 })
    await w.remoteWrite('slow.txt', 'at last')
    await suite.service.harness.addFault({ method: 'GET', path: '/api/client/v1/drive/entries/*/download', hang: true, times: 1 })
    await expect(w.engine.reconcile()).resolves.toEqual({ kind: 'failed', error: 'stalled' })
    expect(w.engine.getAttention()).toContainEqual({ tree: 'root', path: '', kind: 'passSkipped', detail: 'stalled' })
    await w.sync()
    expect(w.read('slow.txt')).toBe('at last')
    expect(w.engine.getAttention()).toEqual([])
  })
})

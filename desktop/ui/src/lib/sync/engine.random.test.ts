// Random operations on both sides, with faults of the service now and then,
// must converge to identical trees with no version lost: every version that
// was the newest on its side is afterwards here, in the user's trash, on the
// drive or in its trash (a conflict copy is a file like any other).
//
// The operations include what lost versions before: same-size edits right
// after a pass and edits that keep the file's time, the same new name on both
// sides, names in decomposed form and names that differ only in case, faults
// at every step of a replacement, a pass abandoned midway (the engine dropped
// and a new one started over the same record), the record lost, the root
// unmounted and the root changed during a pass; each seed runs under one of
// the three conflict strategies (the seed's remainder by three).
//
// CI runs a fixed, small budget. A longer run:
//   SYNC_SEEDS=1-40 SYNC_ROUNDS=60 npx vitest run src/lib/sync/engine.random.test.ts
// (or scripts/sync-soak). A failing seed is printed with its operations;
// SYNC_SEEDS=<seed> replays it.

import { mkdirSync, mkdtempSync, renameSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { expect, it } from 'vitest'
import { serviceSuite } from '../../testing/suite'
import { SyncWorld } from '../../testing/syncWorld'
import type { SyncEngine } from './engine'
import { syncRecordKey } from './manifest'
import type { ConflictStrategy } from './types'

const suite = serviceSuite()

function rng(seed: number) {
  let a = seed >>> 0
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0
    let t = a
    t = Math.imul(t ^ (t >>> 15), t | 1)
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61)
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296
  }
  return {
    next,
    int: (n: number) => Math.floor(next() * n),
    pick: <T>(list: T[]): T | undefined => (list.length ? list[Math.floor(next() * list.length)] : undefined),
  }
}

// Plain names, one that is composed differently on disk than on the drive, and ones that differ only in case.
const NAMES = ['a', 'b', 'c', 'A', 'cafe\u0301', 'café']
const FOLDERS = ['', 'x', 'y', 'x/z']
const STRATEGIES: ConflictStrategy[] = ['keep_both', 'prefer_cloud', 'prefer_local']

type R = ReturnType<typeof rng>

async function round(w: SyncWorld, r: R, tag: string, log: string[], configure: (e: SyncEngine) => void): Promise<void> {
  const localFiles = [...w.localTree().keys()].filter((k) => !k.endsWith('/'))
  const remoteFiles = [...w.remoteTree().keys()]
  const folder = () => r.pick(FOLDERS)!
  const newName = () => `${folder() ? folder() + '/' : ''}${r.pick(NAMES)}${r.int(30)}.txt`
  const ops = 2 + r.int(5)
  for (let i = 0; i < ops; i++) {
    const content = `${tag}-${i}-${r.int(1e9)}`
    const before = log.length
    try {
      switch (r.int(15)) {
        case 0:
        case 10: {
          const n = newName()
          log.push(`write ${n} ${content}`)
          w.write(n, content)
          break
        }
        case 1: {
          const f = r.pick(localFiles)
          if (f && w.exists(f)) {
            log.push(`edit ${f} ${content}`)
            w.edit(f, content)
          }
          break
        }
        case 12: {
          // The same size, at once: no tolerance of the clock may hide it.
          const f = r.pick(localFiles)
          if (f && w.exists(f)) {
            const same = w.read(f).replace(/.$/, (c) => (c === 'Z' ? 'Y' : 'Z'))
            log.push(`edit-same-size ${f} ${same}`)
            w.write(f, same)
          }
          break
        }
        case 13: {
          // As cp -p or rsync -t: new content, the old time.
          const f = r.pick(localFiles)
          if (f && w.exists(f)) {
            const mtime = statSync(w.path(f)).mtimeMs
            log.push(`edit-keep-time ${f} ${content}`)
            w.write(f, content, mtime)
          }
          break
        }
        case 14: {
          // The same new name on both sides, the same size, other content.
          const n = newName()
          const other = content.replace(/.$/, (c) => (c === 'Q' ? 'P' : 'Q'))
          log.push(`both write ${n} ${content} / ${other}`)
          w.write(n, content)
          await w.remoteWrite(n.normalize('NFC'), other)
          break
        }
        case 2: {
          const f = r.pick(localFiles)
          if (f && w.exists(f)) {
            log.push(`rm ${f}`)
            w.remove(f)
          }
          break
        }
        case 3: {
          const f = r.pick(localFiles)
          const to = newName()
          if (f && w.exists(f) && !w.exists(to)) {
            log.push(`mv ${f} ${to}`)
            w.move(f, to)
          }
          break
        }
        case 4:
        case 11: {
          const n = newName().normalize('NFC')
          log.push(`R write ${n} ${content}`)
          await w.remoteWrite(n, content)
          break
        }
        case 5: {
          const f = r.pick(remoteFiles)
          if (f) {
            log.push(`R edit ${f} ${content}`)
            await w.remoteEdit(f, content)
          }
          break
        }
        case 6: {
          const f = r.pick(remoteFiles)
          if (f) {
            log.push(`R rm ${f}`)
            await w.remoteDelete(f)
          }
          break
        }
        case 7: {
          const f = r.pick(remoteFiles)
          if (f) {
            const d = folder()
            log.push(`R mv ${f} -> ${d}/`)
            await w.remoteMove(f, d)
          }
          break
        }
        case 8: {
          const f = r.pick(remoteFiles)
          if (f) {
            const n = `${r.pick(NAMES)!.normalize('NFC')}${r.int(30)}.txt`
            log.push(`R ren ${f} -> ${n}`)
            await w.remoteRename(f, n)
          }
          break
        }
        case 9: {
          const f = r.pick(FOLDERS.filter(Boolean))!
          if (w.exists(f) && r.int(3) === 0) {
            log.push(`rm -r ${f}`)
            w.remove(f)
          }
          break
        }
      }
    } catch {
      log.splice(before)
      // an operation the drive refused (a name taken, an entry gone): the other side did nothing
    }
  }
  // Now and then the service fails requests of the pass, a replacement's steps among them.
  if (r.int(3) === 0) {
    const target = r.pick([
      { method: 'GET', path: '/api/client/v1/drive/entries' },
      { method: 'POST', path: '/api/client/v1/drive/upload*' },
      { method: 'DELETE', path: '/api/client/v1/drive/entries' },
      { method: 'PUT', path: '/api/client/v1/drive/entries/*' },
      { method: 'POST', path: '/api/client/v1/drive/move' },
      { method: 'GET', path: '/api/client/v1/drive/entries/*/download' },
    ])!
    const times = 1 + r.int(3)
    log.push(`fault ${target.method} ${target.path} x${times}`)
    await suite.service.harness.addFault({ ...target, status: 500, times })
  }
  await disturb(w, r, log, configure)
  log.push('-- sync')
  await w.sync()
  await suite.service.harness.clearFaults()
}

/** What happens to the program around a pass: abandoned, record lost, root gone or changed. */
async function disturb(w: SyncWorld, r: R, log: string[], configure: (e: SyncEngine) => void): Promise<void> {
  switch (r.int(12)) {
    case 0: {
      log.push('abandon a pass midway')
      await w.watch(async () => {
        const pass = w.engine.triggerReconcile()
        await new Promise((done) => setTimeout(done, r.int(40)))
        w.makeEngine()
        await pass
        await w.engine.getManifestManager().whenLoaded()
      })
      return
    }
    case 1: {
      log.push('lose the record')
      localStorage.removeItem(syncRecordKey(String(w.userId)))
      rmSync(w.path('.korvantis_sync'), { recursive: true, force: true })
      w.makeEngine()
      await w.engine.setSyncRoot(w.root)
      await w.engine.getManifestManager().whenLoaded()
      configure(w.engine)
      return
    }
    case 2: {
      log.push('unmount the root for a pass')
      const away = `${w.root}.away`
      renameSync(w.root, away)
      mkdirSync(w.root) // the empty mount point
      await w.sync()
      rmSync(w.root, { recursive: true, force: true })
      renameSync(away, w.root)
      return
    }
    case 3: {
      log.push('change the root during a pass, and back')
      const other = mkdtempSync(join(tmpdir(), 'korvantis-other-root-'))
      await w.watch(async () => {
        const pass = w.engine.triggerReconcile()
        await new Promise((done) => setTimeout(done, r.int(30)))
        await w.engine.setSyncRoot(other)
        await pass
        await w.engine.setSyncRoot(w.root)
      })
      rmSync(other, { recursive: true, force: true })
      return
    }
  }
}

function seedsFrom(text: string | undefined): number[] {
  if (!text) return [12, 2024, 31336] // one for each strategy
  return text.split(',').flatMap((part) => {
    const [a, b] = part.split('-').map(Number)
    return b === undefined ? [a] : Array.from({ length: b - a + 1 }, (_, i) => a + i)
  })
}

const seeds = seedsFrom(process.env.SYNC_SEEDS ?? process.env.SYNC_SEED)
const rounds = Number(process.env.SYNC_ROUNDS ?? 20)

it.each(seeds.map((seed) => [seed, STRATEGIES[seed % 3]] as const))(
  'random operations on both sides converge with nothing lost (seed %i, %s)',
  async (seed, strategy) => {
    const r = rng(seed)
    const w = new SyncWorld(suite.service)
    const log: string[] = []
    try {
      await w.signIn()
      // The settings live in the record: they are set again when it is lost.
      const configure = (engine: SyncEngine) => {
        engine.setSafetyBrake({ enabled: false, maxDeletedFilesThreshold: 10, maxDeletedPercentThreshold: 50 })
        engine.setConflictStrategy(strategy)
      }
      configure(await w.start())
      for (let i = 0; i < rounds; i++) await round(w, r, `s${seed}r${i}`, log, configure)
      // Without further changes the passes settle.
      for (let i = 0; i < 4; i++) await w.sync()
      expect(w.lostVersions()).toEqual([])
      // Names are compared as the engine sees them, in composed form.
      const held = new Set(w.engine.getAttention().map((a) => a.path.normalize('NFC')))
      const shown = (tree: Map<string, string>) =>
        Object.fromEntries([...tree].map(([k, v]) => [k.normalize('NFC'), v] as const).filter(([k]) => !held.has(k)))
      const local = shown(w.localTree())
      const remote = shown(w.remoteTree())
      // Names held back (a clash) are shown, and stay only on their own side.
      expect(local).toEqual(remote)
    } catch (error) {
      // The suite silences console.error; the seed must reach the reader.
      const outcome = await w.engine.reconcile().catch((e: unknown) => String(e))
      const held = w.engine.getAttention().map((a) => `${a.kind} ${a.path}`)
      if (w.engine.getMassDeletionAlert()) held.push('the safety brake')
      process.stderr.write(
        `[sync random] failing seed: ${seed} (replay with SYNC_SEEDS=${seed})\n${log.join('\n')}\n` +
          `a further pass: ${JSON.stringify(outcome)}; held: ${held.join(', ') || 'nothing'}\n`,
      )
      throw error
    } finally {
      w.close()
    }
  },
  Math.max(120_000, rounds * 6_000),
)

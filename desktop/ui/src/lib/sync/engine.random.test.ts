// Random operations on both sides, with faults of the service now and then,
// must converge to identical trees with no version lost. A failing seed is
// printed; SYNC_SEED=<seed> replays it.

import { expect, it } from 'vitest'
import { serviceSuite } from '../../testing/suite'
import { SyncWorld } from '../../testing/syncWorld'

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

const NAMES = ['a', 'b', 'c', 'd', 'e']
const FOLDERS = ['', 'x', 'y', 'x/z']

async function round(w: SyncWorld, r: ReturnType<typeof rng>, tag: string, log: string[]): Promise<void> {
  const localFiles = [...w.localTree().keys()].filter((k) => !k.endsWith('/'))
  const remoteFiles = [...w.remoteTree().keys()]
  const folder = () => r.pick(FOLDERS)!
  const newName = () => `${folder() ? folder() + '/' : ''}${r.pick(NAMES)}${r.int(100)}.txt`
  const ops = 2 + r.int(5)
  for (let i = 0; i < ops; i++) {
    const content = `${tag}-${i}-${r.int(1e9)}`
    const before = log.length
    try {
      switch (r.int(12)) {
        case 10:
        case 0:
          { const n = newName(); log.push(`write ${n} ${content}`); w.write(n, content) }
          break
        case 1: {
          const f = r.pick(localFiles)
          if (f && w.exists(f)) { log.push(`edit ${f} ${content}`); w.edit(f, content) }
          break
        }
        case 2: {
          const f = r.pick(localFiles)
          if (f && w.exists(f)) { log.push(`rm ${f}`); w.remove(f) }
          break
        }
        case 3: {
          const f = r.pick(localFiles)
          const to = newName()
          if (f && w.exists(f) && !w.exists(to)) { log.push(`mv ${f} ${to}`); w.move(f, to) }
          break
        }
        case 11:
        case 4:
          { const n = newName(); log.push(`R write ${n} ${content}`); await w.remoteWrite(n, content) }
          break
        case 5: {
          const f = r.pick(remoteFiles)
          if (f) { log.push(`R edit ${f} ${content}`); await w.remoteEdit(f, content) }
          break
        }
        case 6: {
          const f = r.pick(remoteFiles)
          if (f) { log.push(`R rm ${f}`); await w.remoteDelete(f) }
          break
        }
        case 7: {
          const f = r.pick(remoteFiles)
          if (f) { const d = folder(); log.push(`R mv ${f} -> ${d}/`); await w.remoteMove(f, d) }
          break
        }
        case 8: {
          const f = r.pick(remoteFiles)
          if (f) { const n = `${r.pick(NAMES)}${r.int(100)}.txt`; log.push(`R ren ${f} -> ${n}`); await w.remoteRename(f, n) }
          break
        }
        case 9: {
          const f = r.pick(FOLDERS.filter(Boolean))!
          if (w.exists(f) && r.int(3) === 0) { log.push(`rm -r ${f}`); w.remove(f) }
          break
        }
      }
    } catch {
      log.splice(before)
      // an operation the drive refused (a name taken, an entry gone): the other side did nothing
    }
  }
  // Now and then the service fails one request of the pass.
  if (r.int(3) === 0) {
    const target = r.pick([
      { method: 'GET', path: '/api/client/v1/drive/entries' },
      { method: 'POST', path: '/api/client/v1/drive/upload' },
      { method: 'DELETE', path: '/api/client/v1/drive/entries' },
      { method: 'POST', path: '/api/client/v1/drive/move' },
      { method: 'GET', path: '/api/client/v1/drive/entries/*/download' },
    ])!
    const times = 1 + r.int(3)
    log.push(`fault ${target.method} ${target.path} x${times}`)
    await suite.service.harness.addFault({ ...target, status: 500, times })
  }
  log.push('-- sync')
  await w.sync()
  await fetch(`${suite.service.url}/__test/faults`, { method: 'DELETE' })
}

const seeds = process.env.SYNC_SEED ? [Number(process.env.SYNC_SEED)] : [11, 2024, 31337]

it.each(seeds)('random operations on both sides converge with nothing lost (seed %i)', async (seed) => {
  const r = rng(seed)
  const w = new SyncWorld(suite.service)
  const log: string[] = []
  try {
    await w.signIn()
    const engine = await w.start()
    engine.setSafetyBrake({ enabled: false, maxDeletedFilesThreshold: 10, maxDeletedPercentThreshold: 50 })
    for (let i = 0; i < 25; i++) await round(w, r, `s${seed}r${i}`, log)
    // Without further changes the passes settle.
    for (let i = 0; i < 4; i++) await w.sync()
    expect(Object.fromEntries(w.localTree())).toEqual(Object.fromEntries(w.remoteTree()))
    expect(w.lostVersions()).toEqual([])
  } catch (error) {
    // The suite silences console.error; the seed must reach the reader.
    process.stderr.write(`[sync random] failing seed: ${seed} (replay with SYNC_SEED=${seed})\n${log.join('\n')}\n`)
    throw error
  } finally {
    w.close()
  }
}, 120_000)

// Sync engine figures against the loopback service, each beside a reference
// measured in the same run:
// - local scan of 1k/10k/100k items through the engine's scan (Node's file
//   system as its port) against a plain recursive walk with lstat;
// - a pass with nothing to do over 10k and 50k synced entries (target ≤ 2 s
//   at 50k), with where its time goes; once with Node's file system read on
//   the engine's own thread, once with each folder's listing read on another
//   thread and handed over as the program's core writes it (there the core
//   reads the disk, never the page's thread);
// - initial sync of 10k small files (target ≥ 1,000 files/s), against the
//   same uploads sent straight through the service client.
//
//   node bench/run-module.mjs bench/sync/sync.bench.ts
//
// The scan through the real program (page → bridge → file system) is
// measured by bench/sync/scan_program_bench.py.

import { lstatSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { Worker } from 'node:worker_threads'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { spawnLocalService } from '../../localservice/src/testing/spawn.ts'
import { record } from '../bench_results.ts'
import { installPage, nodeFileAccess } from './node_page.ts'

const service = await spawnLocalService({ timeoutMs: 60_000 })

// The page's modules read their configuration and token from the window.
const storage = installPage(service.url)

const client = await import('../../desktop/ui/src/api/client.ts')
client.resetServiceClient()
const { SyncEngine } = await import('../../desktop/ui/src/lib/sync/engine.ts')
const { scanDirectory } = await import('../../desktop/ui/src/lib/sync/scan.ts')
const { parseIdentityListing, serviceDrive, serviceTransfers } = await import('../../desktop/ui/src/lib/sync/servicePorts.ts')
const { MOST_TRANSFERS } = await import('../../desktop/ui/src/lib/sync/executor.ts')
const { desktopUploadHost } = await import('../../desktop/ui/src/lib/transfers/requests.ts')
const { setUploadHost } = await import('@korvantis/upload-core')
const { nodeSyncFs } = await import('../../desktop/ui/src/testing/nodeSyncFs.ts')
const { SyncManifestManager } = await import('../../desktop/ui/src/lib/sync/manifest.ts')
const { planPass } = await import('../../desktop/ui/src/lib/sync/planner.ts')
const { fetchRemoteTree } = await import('../../desktop/ui/src/lib/sync/remote.ts')

// Uploads go through the upload engine as in the program, with the service
// client's requests; the file reads the core answers there are Node's here,
// as Buffers, the bytes Node's HTTP client sends.
setUploadHost({ ...desktopUploadHost, ...nodeFileAccess })

const quiet = { log: console.log }
console.info = () => {}
console.warn = () => {}
console.debug = () => {}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const line = (name: string, ours: number, ref: number, unit = 'ms') =>
  quiet.log(`${name.padEnd(44)} ${ours.toFixed(1).padStart(9)} ${unit}  reference ${ref.toFixed(1).padStart(8)} ${unit}  ratio ${(ours / ref).toFixed(2)}`)

async function signIn(tag: string, entries: object[] = []): Promise<void> {
  const seeded = (await service.harness.seed({ user: { email: `bench-${tag}-${Date.now()}@korvantis.test`, password: 'password123' }, entries })) as {
    token: string
  }
  storage.clear()
  storage.set('korvantis_auth_token', seeded.token)
}

/** `folders` folders of `perFolder` files of 10 bytes each, named as the service's generated files. */
function makeTree(root: string, folders: number, perFolder: number, content = 'generated\n'): void {
  const width = String(perFolder).length
  for (let f = 0; f < folders; f++) {
    const dir = join(root, `d${f}`)
    mkdirSync(dir, { recursive: true })
    for (let i = 1; i <= perFolder; i++) writeFileSync(join(dir, `file-${String(i).padStart(width, '0')}.txt`), content)
  }
}

function nativeWalk(dir: string): number {
  let n = 0
  for (const name of readdirSync(dir)) {
    const p = join(dir, name)
    const st = lstatSync(p)
    n++
    if (st.isDirectory()) n += nativeWalk(p)
  }
  return n
}

// The core's side of the program's folder listing, on a thread of its own:
// each entry's kind, size, times, inode and change time in the text the core
// answers the page with (the badge the page set is filled in by the caller).
const LISTER = `
const { parentPort } = require('node:worker_threads')
const { readdirSync, lstatSync } = require('node:fs')
const exact = (ns) => String(ns / 1000000000n) + '.' + String(ns % 1000000000n).padStart(9, '0')
parentPort.on('message', ({ id, path }) => {
  try {
    const fields = []
    for (const e of readdirSync(path, { withFileTypes: true })) {
      try {
        const st = lstatSync(path + '/' + e.name, { bigint: true })
        const kind = st.isDirectory() ? 'd' : st.isFile() ? 'f' : st.isSymbolicLink() ? 'l' : 'o'
        fields.push(e.name, kind, String(st.size), String(st.mtimeMs), exact(st.mtimeNs), String(st.ino), exact(st.ctimeNs), '')
      } catch {
        fields.push(e.name, '?', '', '', '', '', '', '')
      }
    }
    parentPort.postMessage({ id, text: fields.join('/') })
  } catch (error) {
    parentPort.postMessage({ id, error: String(error) })
  }
})`

function coreLister() {
  const worker = new Worker(LISTER, { eval: true })
  const waiting = new Map<number, { done: (text: string) => void; fail: (e: Error) => void }>()
  let next = 0
  worker.on('message', ({ id, text, error }: { id: number; text?: string; error?: string }) => {
    const w = waiting.get(id)!
    waiting.delete(id)
    if (error !== undefined) w.fail(new Error(error))
    else w.done(text!)
  })
  const badges = new Map<string, string>()
  return {
    badges,
    async readDir(path: string) {
      const id = next++
      const text = await new Promise<string>((done, fail) => {
        waiting.set(id, { done, fail })
        worker.postMessage({ id, path })
      })
      const entries = parseIdentityListing(text) as import('../../desktop/ui/src/lib/sync/ports.ts').FsEntry[]
      for (const e of entries) if (e.badge !== undefined) e.badge = badges.get(`${path}/${e.name}`) ?? ''
      return entries
    },
    close: () => worker.terminate(),
  }
}

function engineFor(root: string, fs = nodeSyncFs(), badges?: Map<string, string>) {
  const engine = new SyncEngine({
    fs,
    drive: serviceDrive(() => client.api),
    transfers: serviceTransfers(),
    native: {
      setSyncBadge: async (path, status) => void badges?.set(path, status),
      registerSyncRoot: async () => {},
      unregisterSyncRoot: async () => {},
    },
    manifestFor: (account) => new SyncManifestManager(null, { account, fs }),
    accountId: () => 'bench',
    taskLingerMs: 0,
  })
  engine.setSafetyBrake({ enabled: false, maxDeletedFilesThreshold: 10, maxDeletedPercentThreshold: 50 })
  engine.setSyncRoot(root)
  return engine
}

/**
 * rclone's no-change check of a tree against a copy of it served by rclone
 * serve webdav on the loopback: the median of 3 `rclone sync` runs that find
 * nothing to do. Null when rclone is not installed.
 */
async function rcloneNoChange(tree: string): Promise<number | null> {
  const { execFileSync, spawn } = await import('node:child_process')
  const { createServer } = await import('node:net')
  try {
    execFileSync('rclone', ['version'], { stdio: 'ignore' })
  } catch {
    return null
  }
  const served = mkdtempSync(join(tmpdir(), 'korvantis-webdav-'))
  roots.push(served)
  execFileSync('cp', ['-a', `${tree}/.`, served])
  const port = await new Promise<number>((done) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const p = (probe.address() as { port: number }).port
      probe.close(() => done(p))
    })
  })
  const server = spawn('rclone', ['serve', 'webdav', served, '--addr', `127.0.0.1:${port}`], { stdio: 'ignore' })
  try {
    const url = `http://127.0.0.1:${port}`
    for (let i = 0; i < 100; i++) {
      try {
        execFileSync('rclone', ['lsf', ':webdav:', '--webdav-url', url, '--max-depth', '1'], { stdio: 'ignore' })
        break
      } catch {
        await new Promise((r) => setTimeout(r, 100))
      }
    }
    const runs: number[] = []
    for (let r = 0; r < 3; r++) {
      const t = performance.now()
      execFileSync('rclone', ['sync', tree, ':webdav:', '--webdav-url', url, '--checkers', '8', '-q'], { stdio: 'ignore' })
      runs.push(performance.now() - t)
    }
    return median(runs)
  } finally {
    server.kill()
  }
}

const roots: string[] = []
const newRoot = () => {
  const r = mkdtempSync(join(tmpdir(), 'korvantis-sync-bench-'))
  roots.push(r)
  return r
}

try {
  // -- scan ----------------------------------------------------------------
  quiet.log('Local scan (engine scan over Node\'s file system vs a plain recursive lstat walk), median of 5')
  for (const [folders, per] of [[10, 100], [20, 500], [100, 1000]] as const) {
    const root = newRoot()
    makeTree(root, folders, per)
    const fs = nodeSyncFs()
    const ours: number[] = []
    const ref: number[] = []
    for (let r = 0; r < 5; r++) {
      let t = performance.now()
      const scan = await scanDirectory(root, [], fs)
      ours.push(performance.now() - t)
      t = performance.now()
      const n = nativeWalk(root)
      ref.push(performance.now() - t)
      if (scan.items.length !== n) throw new Error(`scan found ${scan.items.length}, walk ${n}`)
    }
    line(`scan ${(folders * per + folders).toLocaleString('en')} items`, median(ours), median(ref))
    record({
      group: 'local scan (engine over Node\'s file system)',
      figure: `scan ${(folders * per + folders).toLocaleString('en')} items`,
      value: median(ours),
      unit: 'ms',
      reference: median(ref),
      referenceName: 'plain recursive lstat walk',
      target: folders * per >= 100_000 ? '<= 3x' : '',
    })
  }

  // -- a pass with nothing to do -------------------------------------------
  quiet.log('\nA pass with nothing to do (entries adopted by a first pass), median of 3')
  for (const [folders, per] of [[20, 500], [50, 1000]] as const) {
    const total = folders * per
    await signIn(`nochange-${total}`, Array.from({ length: folders }, (_, f) => ({ name: `d${f}`, generate: { count: per, prefix: 'file-', ext: 'txt' } })))
    const root = newRoot()
    makeTree(root, folders, per)
    const lister = coreLister()
    const onThread = nodeSyncFs()
    let offThread = false
    const fs = { ...onThread, readDir: (path: string) => (offThread ? lister.readDir(path) : onThread.readDir(path)) }
    const engine = engineFor(root, fs, lister.badges)
    await engine.triggerReconcile()
    const entries = Object.keys(engine.getManifestManager().getAllEntries()).length
    if (entries < total) throw new Error(`only ${entries} of ${total} entries after the first pass`)
    const timePasses = async () => {
      const passes: number[] = []
      for (let r = 0; r < 3; r++) {
        const t = performance.now()
        await engine.triggerReconcile()
        passes.push(performance.now() - t)
      }
      return passes
    }
    const passes = await timePasses()
    offThread = true
    await engine.triggerReconcile() // the files take the badges the core's listing then reports
    const passesOffThread = await timePasses()
    lister.close()
    // Where the time goes: the listing, the scan and the planner on their own.
    let t = performance.now()
    const listing = await fetchRemoteTree(serviceDrive(() => client.api), null)
    const listMs = performance.now() - t
    t = performance.now()
    const scan = await scanDirectory(root, [], nodeSyncFs())
    const scanMs = performance.now() - t
    const map = new Map(Object.entries(engine.getManifestManager().getAllEntries()))
    t = performance.now()
    const plan = planPass({ tree: { kind: 'root' }, listing, scan, entries: map, rootPresent: true, isIgnored: () => false, now: Date.now() })
    const planMs = performance.now() - t
    if (plan.kind !== 'run' || plan.actions.length) throw new Error('the no-change pass planned work')
    const saveT = performance.now()
    engine.getManifestManager().save()
    const saveMs = performance.now() - saveT
    quiet.log(
      `no-change pass over ${total.toLocaleString('en')} entries`.padEnd(44) +
        ` ${median(passes).toFixed(0).padStart(9)} ms  (listing ${listMs.toFixed(0)} ms in ${folders * Math.ceil(per / 500) + 1} requests, scan ${scanMs.toFixed(0)} ms, planner ${planMs.toFixed(0)} ms, record save ${saveMs.toFixed(0)} ms)`,
    )
    record({
      group: 'a pass with nothing to do',
      figure: `no-change pass over ${total.toLocaleString('en')} entries`,
      value: median(passes),
      unit: 'ms',
      reference: listMs + scanMs + planMs + saveMs,
      referenceName: 'its listing, scan, planner and record save, each alone',
      target: total >= 50_000 ? '<= 2 s' : '',
    })
    quiet.log(
      `  with the folder listings read off the engine's thread, as the program's core reads them: ${median(passesOffThread).toFixed(0)} ms`,
    )
    const rclone = await rcloneNoChange(root)
    const againstRclone = (figure: string, value: number, target = '') =>
      record({
        group: 'a pass with nothing to do',
        figure,
        value,
        unit: 'ms',
        reference: rclone ?? undefined,
        referenceName: rclone === null ? undefined : 'rclone sync with nothing to do, the same tree on rclone serve webdav (loopback)',
        target,
      })
    if (rclone !== null) {
      quiet.log(`  rclone's no-change check of the same tree on a loopback WebDAV server: ${rclone.toFixed(0)} ms`)
      againstRclone(`no-change pass over ${total.toLocaleString('en')} entries, against rclone`, median(passes))
    }
    againstRclone(
      `no-change pass over ${total.toLocaleString('en')} entries, listings off the engine's thread` + (rclone === null ? '' : ', against rclone'),
      median(passesOffThread),
      total >= 50_000 ? '<= 2 s' : '',
    )
    engine.dispose()
  }

  // -- initial sync -----------------------------------------------------------
  quiet.log('\nInitial sync of 10,000 small files to the loopback service')
  {
    await signIn('initial')
    const root = newRoot()
    makeTree(root, 20, 500, 'small file\n')
    const engine = engineFor(root)
    const t = performance.now()
    await engine.triggerReconcile()
    const ms = performance.now() - t
    const uploaded = Object.values(engine.getManifestManager().getAllEntries()).filter((e) => !e.isFolder && e.status === 'synced').length
    // Reference: the same 10,000 uploads sent straight through the upload
    // engine, as many at a time as the engine sends small files, into one folder.
    await signIn('initial-ref')
    const transfers = serviceTransfers()
    const files: string[] = []
    for (let f = 0; f < 20; f++) for (const n of readdirSync(join(root, `d${f}`))) files.push(join(root, `d${f}`, n))
    const signal = new AbortController().signal
    let next = 0
    const r0 = performance.now()
    await Promise.all(
      Array.from({ length: MOST_TRANSFERS }, async () => {
        while (next < files.length) {
          const path = files[next++]
          const mtime = Math.floor(lstatSync(path).mtimeMs)
          await transfers.upload({ localPath: path, size: 11, mtime, name: `${next}.txt`, parentId: null, relativePath: `${next}.txt`, signal, onProgress: () => {} })
        }
      }),
    )
    const refMs = performance.now() - r0
    quiet.log(
      `initial sync: ${uploaded} files in ${(ms / 1000).toFixed(2)} s = ${((uploaded / ms) * 1000).toFixed(0)} files/s` +
        `  reference ${((files.length / refMs) * 1000).toFixed(0)} files/s (plain uploads)  ratio ${(refMs / files.length / (ms / uploaded)).toFixed(2)}`,
    )
    record({
      group: 'initial sync',
      figure: `initial sync of ${uploaded} small files`,
      value: (uploaded / ms) * 1000,
      unit: 'files/s',
      reference: (files.length / refMs) * 1000,
      referenceName: 'the same uploads straight through the upload engine',
      target: '>= 1000 files/s',
    })
    engine.dispose()
  }
} finally {
  for (const r of roots) rmSync(r, { recursive: true, force: true })
  await service.stop()
}

// The local service's own cost for a sync, apart from the program's:
// - 10,000 small files uploaded by the upload engine in Node, 8 at a time as
//   the sync sends small files (init, one PUT to object storage, finalize):
//   files/s, the CPU-ms per file of the service's API thread and of the whole
//   service, against the same files sent as plain PUTs, 8 at a time, to a
//   minimal Node HTTP server that writes each body to a file. The engine costs
//   its one thread about as much time as a file takes, so the uploads run
//   once from one client thread (as the page sends them) and once from
//   several, 8 in flight in all, where the service's own limit shows;
// - the listing of a 50,000-entry folder as a sync reads it (pages of 500,
//   several in flight): time and the service's CPU per page, against the same
//   rows read from the service's database and written as JSON in one process.
//
//   node bench/run-module.mjs bench/sync/service.bench.ts
//
// KORVANTIS_SERVICE_PROFILE=<dir> runs the service under Node's CPU profiler
// and leaves its profile in <dir>.

import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { readFile } from 'node:fs/promises'
import { randomBytes } from 'node:crypto'
import { tmpdir } from 'node:os'
import { createRequire } from 'node:module'
import { join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { isMainThread, parentPort, Worker, workerData } from 'node:worker_threads'
import Database from 'better-sqlite3'
import { spawnLocalService } from '../../localservice/src/testing/spawn.ts'
import { record } from '../bench_results.ts'
import { installPage, nodeFileAccess } from './node_page.ts'

const FILES = 10_000
const FOLDERS = 20
const AT_ONCE = 8
const CLIENT_THREADS = 4
const LISTED = 50_000

const TICK_MS = 10 // Linux reports CPU time in 1/100 s
/** CPU-ms of a process so far: all its threads, and its main thread alone. */
function cpuMs(pid: number): { all: number; main: number } {
  const ticks = (file: string) => {
    const fields = readFileSync(file, 'utf8').split(') ')[1].split(' ')
    return (Number(fields[11]) + Number(fields[12])) * TICK_MS
  }
  return { all: ticks(`/proc/${pid}/stat`), main: ticks(`/proc/${pid}/task/${pid}/stat`) }
}

/** Runs `work` over `items`, `atOnce` at a time. */
async function inFlight<T>(items: T[], work: (item: T) => Promise<void>, atOnce = AT_ONCE): Promise<void> {
  let next = 0
  await Promise.all(
    Array.from({ length: atOnce }, async () => {
      while (next < items.length) await work(items[next++])
    }),
  )
}

/** A minimal HTTP server in a process of its own that writes each PUT's body to a file. */
async function plainPutServer(dir: string): Promise<{ url: string; pid: number; stop: () => void }> {
  const source = `
    const { createServer } = require('node:http')
    const { writeFile } = require('node:fs/promises')
    const { join } = require('node:path')
    let n = 0
    const server = createServer((req, res) => {
      const chunks = []
      req.on('data', (c) => chunks.push(c))
      req.on('end', () => {
        writeFile(join(${JSON.stringify(dir)}, String(++n)), Buffer.concat(chunks)).then(
          () => res.writeHead(200, { 'Content-Length': 0 }).end(),
          () => res.writeHead(500, { 'Content-Length': 0 }).end(),
        )
      })
    })
    server.keepAliveTimeout = 65000
    server.listen(0, '127.0.0.1', () => console.log('http://127.0.0.1:' + server.address().port))
    process.stdin.on('end', () => process.exit(0))
    process.stdin.resume()
  `
  const child = spawn(process.execPath, ['-e', source], { stdio: ['pipe', 'pipe', 'inherit'] })
  const url = await new Promise<string>((ok) => child.stdout.once('data', (d) => ok(String(d).trim())))
  return { url, pid: child.pid!, stop: () => child.stdin.end() }
}

/** A slice of the uploads run by a client thread of its own (this module, loaded again in a worker). */
interface ClientSlice {
  serviceUrl: string
  storageUrl: string
  token: string
  files: { path: string; folder: number; name: string }[]
  atOnce: number
}
const slice = isMainThread ? undefined : (workerData as { uploadClient?: ClientSlice } | null)?.uploadClient

const profileDir = process.env.KORVANTIS_SERVICE_PROFILE

// The page's modules read their configuration and token from the window.
async function uploadEngine(serviceUrl: string, storageUrl: string) {
  const storage = installPage(serviceUrl, storageUrl)
  console.info = () => {}
  console.debug = () => {}
  const client = await import('../../desktop/ui/src/api/client.ts')
  client.resetServiceClient()
  const { desktopUploadHost } = await import('../../desktop/ui/src/lib/transfers/requests.ts')
  const { setUploadHost, uploadFile } = await import('@korvantis/upload-core')
  // The engine's requests as the program makes them; the core's file reads
  // are Node's here, and the bytes go out as the page's own PUT.
  setUploadHost({ ...desktopUploadHost, transport: undefined, ...nodeFileAccess })
  const upload = async (file: { path: string; folder: number; name: string }) => {
    const result = await uploadFile({
      source: { localPath: file.path, size: 0, name: file.name },
      targetFolderId: file.folder,
      collisionBehavior: 'keep_both',
    })
    if (!result.entry || result.deduplicated) throw new Error(`"${file.name}" was not uploaded: ${JSON.stringify(result)}`)
  }
  return { storage, client, upload }
}

if (slice) {
  const engine = await uploadEngine(slice.serviceUrl, slice.storageUrl)
  engine.storage.set('korvantis_auth_token', slice.token)
  await inFlight(slice.files, engine.upload, slice.atOnce)
  parentPort!.postMessage('done')
} else await benchmark()

/** Runs the uploads from `threads` client threads, `AT_ONCE` in flight in all. */
async function uploadFromThreads(threads: number, files: { path: string; folder: number; name: string }[], serviceUrl: string, storageUrl: string, token: string): Promise<void> {
  const here = fileURLToPath(import.meta.url)
  const vite = pathToFileURL(createRequire(import.meta.url).resolve('vite')).href
  const source = `import(${JSON.stringify(vite)}).then(({ runnerImport }) => runnerImport(${JSON.stringify(here)}, { configFile: false, root: ${JSON.stringify(process.cwd())}, logLevel: 'error', server: { watch: null } })).catch((e) => { console.error(e); process.exit(1) })`
  await Promise.all(
    Array.from({ length: threads }, (_, t) => {
      const uploadClient: ClientSlice = { serviceUrl, storageUrl, token, files: files.filter((_, i) => i % threads === t), atOnce: AT_ONCE / threads }
      const worker = new Worker(source, { eval: true, workerData: { uploadClient } })
      return new Promise<void>((ok, fail) => {
        let done = false
        worker.once('message', () => {
          done = true
          ok()
          void worker.terminate()
        })
        worker.once('error', fail)
        worker.once('exit', (code) => done || fail(new Error(`a client thread stopped (${code})`)))
      })
    }),
  )
}

async function benchmark(): Promise<void> {
const dataDir = mkdtempSync(join(tmpdir(), 'korvantis-service-bench-data-'))
const service = await spawnLocalService({
  timeoutMs: 60_000,
  dataDir,
  nodeArgs: profileDir ? ['--cpu-prof', `--cpu-prof-dir=${profileDir}`] : [],
})
const { storage, client, upload } = await uploadEngine(service.url, service.storageUrl)
const { serviceDrive } = await import('../../desktop/ui/src/lib/sync/servicePorts.ts')
const { fetchRemoteTree } = await import('../../desktop/ui/src/lib/sync/remote.ts')

const roots: string[] = [dataDir]
try {
  const seeded = (await service.harness.seed({
    user: { email: `bench-service-${Date.now()}@korvantis.test`, password: 'password123' },
    entries: Array.from({ length: 2 * FOLDERS }, (_, f) => ({ name: f < FOLDERS ? `d${f}` : `e${f - FOLDERS}`, children: [] })),
  })) as { token: string; ids: Record<string, number> }
  storage.set('korvantis_auth_token', seeded.token)

  // Small files of different contents, as a user's are (equal ones would be deduplicated at init).
  const root = mkdtempSync(join(tmpdir(), 'korvantis-service-bench-'))
  roots.push(root)
  const files: { path: string; folder: number; name: string }[] = []
  for (let f = 0; f < FOLDERS; f++) {
    mkdirSync(join(root, `d${f}`))
    for (let i = 0; i < FILES / FOLDERS; i++) {
      const name = `file-${String(i).padStart(3, '0')}.txt`
      const path = join(root, `d${f}`, name)
      writeFileSync(path, `small file ${f}/${i} ${randomBytes(8).toString('hex')}\n`)
      files.push({ path, folder: seeded.ids[`d${f}`], name })
    }
  }

  // -- small uploads ------------------------------------------------------------
  console.log(`${FILES.toLocaleString('en')} small uploads, ${AT_ONCE} at a time`)
  const pid = service.child.pid!
  const c0 = cpuMs(pid)
  const own0 = process.cpuUsage()
  const t0 = performance.now()
  await inFlight(files, upload)
  const ms = performance.now() - t0
  const c1 = cpuMs(pid)
  const own = process.cpuUsage(own0)

  // The same uploads again, from several client threads: other files of the same size, each folder's into a folder of its own.
  const again = files.map((f, i) => ({ ...f, path: `${f.path}.again`, name: `again-${f.name}`, folder: seeded.ids[`e${Math.floor(i / (FILES / FOLDERS))}`] }))
  for (const f of again) writeFileSync(f.path, `again ${randomBytes(12).toString('hex')}\n`)
  const m0 = cpuMs(pid)
  const tm0 = performance.now()
  await uploadFromThreads(CLIENT_THREADS, again, service.url, service.storageUrl, seeded.token)
  const threadedMs = performance.now() - tm0
  const m1 = cpuMs(pid)

  const written = mkdtempSync(join(tmpdir(), 'korvantis-plain-put-'))
  roots.push(written)
  const plain = await plainPutServer(written)
  const p0 = cpuMs(plain.pid)
  const r0 = performance.now()
  await inFlight(files, async (file) => {
    const res = await fetch(`${plain.url}/${file.name}`, { method: 'PUT', body: await readFile(file.path) })
    if (!res.ok) throw new Error(`plain PUT answered ${res.status}`)
    await res.arrayBuffer()
  })
  const refMs = performance.now() - r0
  const p1 = cpuMs(plain.pid)
  plain.stop()

  const rate = (FILES / ms) * 1000
  const threadedRate = (FILES / threadedMs) * 1000
  const refRate = (FILES / refMs) * 1000
  const perFile = (c1.all - c0.all) / FILES
  const mainPerFile = (c1.main - c0.main) / FILES
  const threadedPerFile = (m1.all - m0.all) / FILES
  const threadedMainPerFile = (m1.main - m0.main) / FILES
  const refPerFile = (p1.all - p0.all) / FILES
  console.log(`  one client thread: ${rate.toFixed(0)} files/s; service ${perFile.toFixed(2)} CPU-ms per file, its API thread ${mainPerFile.toFixed(2)}`)
  // Where the engine's CPU per file nears the time per file, the rate is the client's.
  console.log(`    the upload engine's own thread: ${((own.user + own.system) / 1000 / FILES).toFixed(2)} CPU-ms per file (${(ms / FILES).toFixed(2)} ms per file)`)
  console.log(`  ${CLIENT_THREADS} client threads: ${threadedRate.toFixed(0)} files/s; service ${threadedPerFile.toFixed(2)} CPU-ms per file, its API thread ${threadedMainPerFile.toFixed(2)}`)
  console.log(`  plain PUTs to a minimal Node server: ${refRate.toFixed(0)} files/s, ${refPerFile.toFixed(2)} CPU-ms per file`)
  const group = 'local service alone'
  const refName = `the same files as plain PUTs, ${AT_ONCE} at a time, to a minimal Node server writing them`
  const many = `from ${CLIENT_THREADS} client threads, ${AT_ONCE} in flight`
  record({ group, figure: `${FILES.toLocaleString('en')} small uploads through the upload engine, one client thread`, value: rate, unit: 'files/s', reference: refRate, referenceName: refName })
  record({ group, figure: `${FILES.toLocaleString('en')} small uploads through the upload engine, ${many}`, value: threadedRate, unit: 'files/s', reference: refRate, referenceName: refName, target: '>= 1000 files/s' })
  record({ group, figure: `API thread CPU per small upload, ${many}`, value: threadedMainPerFile, unit: 'CPU-ms', reference: refPerFile, referenceName: refName, target: '<= 1 CPU-ms' })
  record({ group, figure: `service CPU per small upload (all threads), ${many}`, value: threadedPerFile, unit: 'CPU-ms', reference: refPerFile, referenceName: refName })
  record({ group, figure: 'API thread CPU per small upload, one client thread', value: mainPerFile, unit: 'CPU-ms', reference: refPerFile, referenceName: refName })

  // -- the listing of a large folder ------------------------------------------
  console.log(`\nListing of a ${LISTED.toLocaleString('en')}-entry folder as a sync reads it, median of 5`)
  // Another user's drive, seeded once the uploads are done, so that they ran against a drive of their own size.
  const lister = (await service.harness.seed({
    user: { email: `bench-service-list-${Date.now()}@korvantis.test`, password: 'password123' },
    entries: [{ name: 'Big', generate: { count: LISTED, prefix: 'file-', ext: 'txt' } }],
  })) as { token: string; ids: Record<string, number> }
  storage.set('korvantis_auth_token', lister.token)
  const drive = serviceDrive(() => client.api)
  const big = lister.ids['Big']
  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
  const runs: { ms: number; cpu: number }[] = []
  for (let r = 0; r < 6; r++) {
    const l0 = cpuMs(pid)
    const t = performance.now()
    const listing = await fetchRemoteTree(drive, big)
    const took = performance.now() - t
    const l1 = cpuMs(pid)
    if (listing.items.length !== LISTED) throw new Error(`listed ${listing.items.length} of ${LISTED}`)
    if (r > 0) runs.push({ ms: took, cpu: l1.all - l0.all }) // the first run warms up
  }
  const pages = Math.ceil(LISTED / 500)
  const db = new Database(join(dataDir, 'service.sqlite'), { readonly: true })
  const direct: number[] = []
  for (let r = 0; r < 5; r++) {
    const t = performance.now()
    const rows = db.prepare('SELECT * FROM entries WHERE parent_id = ? ORDER BY is_folder DESC, name_key, id').all(big)
    JSON.stringify(rows)
    direct.push(performance.now() - t)
  }
  db.close()
  const listMs = median(runs.map((x) => x.ms))
  const listCpu = median(runs.map((x) => x.cpu)) / pages
  const refList = median(direct)
  console.log(`  listing: ${listMs.toFixed(0)} ms in ${pages} pages, service ${listCpu.toFixed(2)} CPU-ms per page`)
  console.log(`  the same rows read from the database and written as JSON in one process: ${refList.toFixed(0)} ms`)
  const refListName = 'the same rows read from the service database and written as JSON, in one process'
  record({ group, figure: `listing of ${LISTED.toLocaleString('en')} entries in pages of 500`, value: listMs, unit: 'ms', reference: refList, referenceName: refListName })
  record({ group, figure: 'service CPU per listing page of 500', value: listCpu, unit: 'CPU-ms', reference: refList / pages, referenceName: `${refListName}, per 500 rows` })
} finally {
  await service.stop()
  for (const r of roots) rmSync(r, { recursive: true, force: true })
}
}

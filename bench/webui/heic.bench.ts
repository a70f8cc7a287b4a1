// HEIC decoding for quick look: time and peak memory of the interface's
// decoder (libheif's pure-JavaScript build, run here in Node as its worker
// runs it in the web view) on a 12-megapixel picture, against Debian's
// heif-convert (native libheif, decoding and writing a JPEG) on the same file
// in the same run. Each run is a process of its own, measured by
// /usr/bin/time; medians of three. An idle Node process is measured too, as
// the floor of the decoder's memory figure.
//
//   node bench/run-module.mjs bench/webui/heic.bench.ts

import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { record } from '../bench_results.ts'

const HERE = dirname(fileURLToPath(import.meta.url))
const dir = mkdtempSync(join(tmpdir(), 'korvantis-heic-bench-'))

/** Wall time and peak resident memory of one process, as /usr/bin/time reports them. */
function timed(cmd: string, args: string[]): { seconds: number; peakKb: number; out: string } {
  const report = join(dir, 'time.txt')
  const out = execFileSync('/usr/bin/time', ['-o', report, '-f', '%e %M', cmd, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
  const [seconds, peakKb] = readFileSync(report, 'utf8').trim().split(/\s+/).slice(-2).map(Number)
  return { seconds, peakKb, out }
}

const median = (xs: number[]) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)]

try {
  const png = join(dir, 'picture.png')
  const heic = join(dir, 'picture.heic')
  // A picture with detail everywhere, as a phone camera's is: a fractal, enlarged to 4000 × 3000.
  execFileSync('convert', ['-size', '1000x750', '-seed', '7', 'plasma:fractal', '-resize', '4000x3000!', '-blur', '0x1', png])
  execFileSync('heif-enc', ['-q', '80', png, '-o', heic], { stdio: 'ignore' })

  const ours: Array<{ seconds: number; peakKb: number; decodeMs: number; loadMs: number }> = []
  const reference: Array<{ seconds: number; peakKb: number }> = []
  const idle: number[] = []
  for (let round = 0; round < 3; round++) {
    const run = timed('node', [join(HERE, 'heic-decode.mjs'), heic])
    const inner = JSON.parse(run.out.trim()) as { loadMs: number; decodeMs: number; width: number; height: number }
    if (inner.width * inner.height !== 12_000_000) throw new Error(`decoded ${inner.width} × ${inner.height}`)
    ours.push({ seconds: run.seconds, peakKb: run.peakKb, decodeMs: inner.decodeMs, loadMs: inner.loadMs })
    reference.push(timed('heif-convert', ['-q', '92', heic, join(dir, 'out.jpg')]))
    idle.push(timed('node', ['-e', '0']).peakKb)
  }
  const o = { seconds: median(ours.map((r) => r.seconds)), peakKb: median(ours.map((r) => r.peakKb)), decodeMs: median(ours.map((r) => r.decodeMs)), loadMs: median(ours.map((r) => r.loadMs)) }
  const r = { seconds: median(reference.map((x) => x.seconds)), peakKb: median(reference.map((x) => x.peakKb)) }
  const mb = (kb: number) => `${(kb / 1024).toFixed(0)} MB`
  console.log('HEIC decode, 4000 × 3000 (12 MP), medians of 3')
  console.log(`  decoder (pure JS, whole process)  ${o.seconds.toFixed(2)} s   peak ${mb(o.peakKb)}   (module load ${o.loadMs.toFixed(0)} ms, decode ${o.decodeMs.toFixed(0)} ms; idle node ${mb(median(idle))})`)
  console.log(`  heif-convert (native, to JPEG)    ${r.seconds.toFixed(2)} s   peak ${mb(r.peakKb)}`)
  console.log(`  ratio: time ${(o.seconds / r.seconds).toFixed(2)}×, peak memory ${(o.peakKb / r.peakKb).toFixed(2)}×`)
  const group = 'HEIC decode, 12 MP'
  record({ group, figure: 'decode time (whole process)', value: o.seconds, unit: 's', reference: r.seconds, referenceName: 'heif-convert to JPEG' })
  record({ group, figure: 'peak memory (whole process)', value: o.peakKb / 1024, unit: 'MiB', reference: r.peakKb / 1024, referenceName: 'heif-convert to JPEG' })
} finally {
  rmSync(dir, { recursive: true, force: true })
}

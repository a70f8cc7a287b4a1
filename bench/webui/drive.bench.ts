// Drive listing figures, each as a ratio to a plain reference measured in
// the same run: sorting 10,000 entries (reference: Array.sort by a numeric
// key), selecting ranges over them (reference: building a Set of the ids),
// and appending pages (reference: concatenating the same pages). A ratio
// that grows with the size would show non-linear work.
//
//   node bench/run-module.mjs bench/webui/drive.bench.ts

import { appendUnseen, type DriveFile } from '../../desktop/ui/src/lib/drive/normalize'
import { selectRange, selectSingle } from '../../desktop/ui/src/lib/drive/selection'
import { sortFiles } from '../../desktop/ui/src/lib/drive/sort'
import { record } from '../bench_results.ts'

function files(n: number, from = 0): DriveFile[] {
  return Array.from({ length: n }, (_, i) => ({
    id: from + i + 1,
    name: `file-${(from + i) * 7919 % n}.txt`,
    size: ((from + i) * 104729) % 100000,
    extension: 'txt',
    is_favorite: false,
  }))
}

function time(fn: () => void, rounds = 5): number {
  fn()
  const samples: number[] = []
  for (let r = 0; r < rounds; r++) {
    const t0 = performance.now()
    fn()
    samples.push(performance.now() - t0)
  }
  return samples.sort((a, b) => a - b)[Math.floor(rounds / 2)]
}

function report(name: string, ours: number, reference: number, referenceName: string) {
  console.log(`${name.padEnd(40)} ${ours.toFixed(2).padStart(9)} ms  reference ${reference.toFixed(2).padStart(8)} ms  ratio ${(ours / reference).toFixed(1)}`)
  record({ group: 'drive listing', figure: name, value: ours, unit: 'ms', reference, referenceName })
}

const list = files(10_000)
const ids = list.map((f) => f.id)
const bySize = 'Array.sort by a numeric key'
report('sort 10,000 by name', time(() => void sortFiles(list, 'name', 'asc')), time(() => void list.slice().sort((a, b) => a.size - b.size)), bySize)
report('sort 10,000 by size', time(() => void sortFiles(list, 'size', 'desc')), time(() => void list.slice().sort((a, b) => a.size - b.size)), bySize)
report(
  'select range over 10,000',
  time(() => void selectRange(selectSingle(ids[10]), ids[9_990], ids)),
  time(() => void new Set(ids)),
  'a Set of the ids',
)

for (const pages of [10, 40]) {
  const chunks = Array.from({ length: pages }, (_, p) => files(50, p * 50))
  report(
    `append ${pages} pages of 50`,
    time(() => {
      let acc: DriveFile[] = []
      for (const c of chunks) acc = appendUnseen(acc, c)
    }),
    time(() => {
      let acc: DriveFile[] = []
      for (const c of chunks) acc = acc.concat(c)
    }),
    'concatenating the same pages',
  )
}

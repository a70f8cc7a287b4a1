// Figures of a benchmark for the table that scripts/run-bench prints at the
// end. Each call appends one JSON line to the file named by
// KORVANTIS_BENCH_RESULTS (nothing happens when it is unset, as when a
// benchmark runs on its own); the line carries the benchmark's name from
// KORVANTIS_BENCH_NAME. A figure and its reference are in the same unit; the
// ratio is figure / reference.
import { appendFileSync } from 'node:fs'

export interface Figure {
  group: string
  figure: string
  value: number
  unit: string
  reference?: number
  referenceName?: string
  /** Text such as "<= 1.3x" (on the ratio) or ">= 300 MB/s" (on the value). */
  target?: string
}

const finite = (x: number | undefined) => (x !== undefined && Number.isFinite(x) ? x : null)

function append(line: Record<string, unknown>): void {
  const path = process.env.KORVANTIS_BENCH_RESULTS
  if (!path) return
  appendFileSync(path, JSON.stringify({ ...line, bench: process.env.KORVANTIS_BENCH_NAME ?? '' }) + '\n')
}

export function record(f: Figure): void {
  const value = finite(f.value)
  const reference = finite(f.reference)
  append({
    group: f.group,
    figure: f.figure,
    value,
    unit: f.unit,
    reference,
    reference_name: f.referenceName ?? '',
    ratio: value !== null && reference ? value / reference : null,
    target: f.target ?? '',
  })
}

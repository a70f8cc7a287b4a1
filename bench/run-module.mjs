// Runs a benchmark script through Vite's module runner, so that modules of the
// web UI that lean on the build tool's transforms (import.meta.glob for the
// language catalogues) load as they do in the program's build.
//
//   node bench/run-module.mjs bench/<folder>/<name>.bench.ts
import { resolve } from 'node:path'
import { runnerImport } from 'vite'

const script = process.argv[2]
if (!script) {
  console.error('usage: node bench/run-module.mjs <script>')
  process.exit(2)
}
await runnerImport(resolve(script), { configFile: false, root: process.cwd(), logLevel: 'error', server: { watch: null } })

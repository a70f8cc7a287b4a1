// One HEIC decode with the interface's decoder (libheif's pure-JavaScript
// build, the code its worker runs), in a process of its own so that its peak
// memory can be read. Prints {loadMs, decodeMs, width, height} as JSON.
import { readFileSync } from 'node:fs'
import { createRequire } from 'node:module'

const require = createRequire(import.meta.url)
const t0 = performance.now()
const libheif = require('libheif-js')
const t1 = performance.now()
const bytes = readFileSync(process.argv[2])
const image = new libheif.HeifDecoder().decode(bytes)[0]
const width = image.get_width()
const height = image.get_height()
await new Promise((resolve, reject) =>
  image.display({ data: new Uint8ClampedArray(width * height * 4), width, height }, (out) => (out ? resolve(out) : reject(new Error('decode failed')))),
)
const t2 = performance.now()
image.free?.()
console.log(JSON.stringify({ loadMs: t1 - t0, decodeMs: t2 - t1, width, height }))

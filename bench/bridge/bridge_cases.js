// The measurements of the bridge benchmark, run inside the page. A function
// body with three names defined by whoever runs it: post(message) (the
// script-message handler "bridge"), args (the case) and done(result).
//
// args.kind is "korvantis" (the real program's bridge and commands) or
// "bare" (the reference handler, bare_reply_handler.cpp, whose byte answers
// go through JSON text when args.throughJson is set); args.case is
// "roundtrip" or "throughput".
const bytesMessage = (offset, size) => args.kind === 'bare'
  ? { cmd: args.throughJson ? 'bytes_json' : 'bytes', size }
  : { cmd: 'read_file_chunk', args: { path: args.path, offset, size } }

// As the page's bridge module turns a byte answer into bytes.
function decode(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text)
  const binary = atob(text)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
}

// performance.now() is coarse here: only means over a batch count.
async function roundTrip(message, calls, batches) {
  const settle = () => post(message).then(() => 0, () => 0)
  for (let i = 0; i < 50; i++) await settle()
  const means = []
  for (let b = 0; b < batches; b++) {
    const start = performance.now()
    for (let i = 0; i < calls; i++) await settle()
    means.push((performance.now() - start) * 1000 / calls)
  }
  means.sort((a, b) => a - b)
  return means[Math.floor(means.length / 2)]
}

// Chunks of args.size bytes, args.inFlight at a time, until args.total bytes
// have arrived decoded in the page.
async function throughput() {
  const { size, inFlight, total, fileSize } = args
  let sink = 0
  const run = async (bytesWanted) => {
    let next = 0
    let received = 0
    const lane = async () => {
      while (next < bytesWanted) {
        const offset = next % fileSize
        next += size
        const answer = await post(bytesMessage(offset, size))
        const bytes = decode(answer.$bytes)
        if (bytes.length !== size) throw new Error(`chunk of ${bytes.length} bytes, not ${size}`)
        sink ^= bytes[size - 1]
        received += bytes.length
      }
    }
    const start = performance.now()
    await Promise.all(Array.from({ length: inFlight }, lane))
    return { received, seconds: (performance.now() - start) / 1000 }
  }
  // A short run first, so that pools and caches are warm.
  const warm = await run(size * inFlight * 2)
  const { received, seconds } = await run(total)
  return { mbps: received / seconds / 1e6, seconds, allBytes: warm.received + received, sink }
}

if (args.case === 'roundtrip') {
  done({ us: await roundTrip(args.message, args.calls, args.batches) })
} else {
  done(await throughput())
}

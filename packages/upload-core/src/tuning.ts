// How many parts or chunks of one upload go at once, and how its speed is
// smoothed. Signals the platform does not report count as absent (numbers 0).

export interface PlatformSignals {
  saveData?: boolean
  effectiveType?: string
  downlink?: number
  hardwareConcurrency?: number
  deviceMemory?: number
}

export interface TuningProfile {
  multipartParallelism: number
  chunkParallelism: number
  stallThresholdMs: number
}

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n))

export function platformSignals(): PlatformSignals {
  const nav = (globalThis as unknown as { navigator?: Record<string, unknown> }).navigator
  if (!nav) return {}
  const connection = nav.connection as { saveData?: boolean; effectiveType?: string; downlink?: number } | undefined
  return {
    saveData: connection?.saveData === true,
    effectiveType: typeof connection?.effectiveType === 'string' ? connection.effectiveType : undefined,
    downlink: typeof connection?.downlink === 'number' ? connection.downlink : 0,
    hardwareConcurrency: typeof nav.hardwareConcurrency === 'number' ? nav.hardwareConcurrency : 0,
    deviceMemory: typeof nav.deviceMemory === 'number' ? nav.deviceMemory : 0,
  }
}

export function tuningProfile(signals: PlatformSignals = platformSignals()): TuningProfile {
  const stallThresholdMs = Math.max(500, 4000)
  if (signals.saveData) return { multipartParallelism: 1, chunkParallelism: 1, stallThresholdMs }
  const type = signals.effectiveType ?? ''
  const cpus = signals.hardwareConcurrency ?? 0
  const memory = signals.deviceMemory ?? 0
  const downlink = signals.downlink ?? 0
  const slow = type === 'slow-2g' || type === '2g'
  let figure: number
  if (slow) figure = 1
  else if (type === '3g') figure = 2
  else {
    figure = 3 + (cpus >= 6 ? 1 : 0) + (cpus >= 10 ? 1 : 0) + (memory >= 8 ? 1 : 0) + (downlink >= 15 ? 1 : 0) + (downlink >= 40 ? 1 : 0)
  }
  figure = clamp(figure, 1, 8)
  if (slow) return { multipartParallelism: 1, chunkParallelism: 1, stallThresholdMs }
  let each = Math.min(3, figure)
  if (type === '3g') each = Math.min(each, 2)
  else {
    if (cpus >= 8) each += 1
    if (memory >= 8 && downlink >= 20) each += 1
  }
  each = clamp(each, 1, 6)
  return { multipartParallelism: each, chunkParallelism: each, stallThresholdMs }
}

export interface ProgressTarget {
  uploadedBytes: number
  progress: number
  uploadSpeed: number
}

/** A progress function bound to one upload: bytes, percentage and a smoothed speed. */
export function trackProgress(
  target: ProgressTarget,
  stallThresholdMs: number,
  clock: () => number = () => Date.now(),
): (sent: number, total: number) => void {
  let windowStart = clock()
  let windowBytes = target.uploadedBytes
  let lastReport = windowStart
  const stallSeconds = Math.max(1.5, stallThresholdMs / 1000)
  return (sent, total) => {
    const at = clock()
    if ((at - lastReport) / 1000 > stallSeconds) {
      windowStart = at
      windowBytes = sent
    }
    lastReport = at
    const age = (at - windowStart) / 1000
    if (age >= 0.25) {
      const sample = Math.max(0, sent - windowBytes) / age
      target.uploadSpeed = target.uploadSpeed > 0 ? 0.2 * sample + 0.8 * target.uploadSpeed : sample
      windowStart = at
      windowBytes = sent
    }
    target.uploadedBytes = sent
    target.progress = total > 0 ? clamp(Math.round((sent / total) * 100), 0, 100) : 0
  }
}

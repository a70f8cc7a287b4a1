// The particles of the seasonal decoration: how many of each effect, how they
// start, and how one frame moves them. Drawing lives in the component.

export const MAX_PIXEL_RATIO = 2
export const MAX_FRAME_SECONDS = 0.1
const FIREWORKS_GRAVITY = 10

export const EFFECTS = ['snow', 'fireworks', 'presents', 'hearts', 'halloween', 'eggs', 'leaves', 'spring'] as const
export type Effect = (typeof EFFECTS)[number]

export type Rng = () => number

export interface Particle {
  x: number
  y: number
  vx: number
  vy: number
  size: number
  alpha: number
  baseAlpha: number
  angle: number
  spin: number
  phase: number
  /** Which form a particle of a two-form effect takes (flake or dot, pumpkin or spark). */
  variant: 'main' | 'small'
  pattern?: 'stripes' | 'dots' | 'zigzag'
  color: string
  accent?: string
  aspect?: number
  life?: number
  maxLife?: number
}

type Wrap = 'falling' | 'rising' | 'drifting' | 'bursting'

interface EffectSpec {
  count: number
  wrap: Wrap
  sway: number
  make(p: Particle, r: Range): void
}

interface Range {
  (min: number, max: number): number
  pick<T>(list: readonly T[]): T
  chance(p: number): boolean
}

function ranged(rng: Rng): Range {
  const r = ((min: number, max: number) => min + (max - min) * rng()) as Range
  r.pick = <T>(list: readonly T[]) => list[Math.min(list.length - 1, Math.floor(rng() * list.length))]
  r.chance = (p: number) => rng() < p
  return r
}

const BOX = ['#ef4444', '#10b981', '#3b82f6', '#8b5cf6', '#f59e0b']
const RIBBON = ['#fef08a', '#ffffff', '#fbbf24']
const HEARTS = ['#f43f5e', '#fb7185', '#e11d48']
const SHELLS = ['#a78bfa', '#38bdf8', '#f472b6', '#34d399', '#fde047']
const EGG_PATTERNS = ['#ffffff', '#fbcfe8', '#fed7aa', '#c7d2fe']
const LEAVES = ['#ea580c', '#d97706', '#b45309', '#dc2626', '#f59e0b']
const PETALS = ['#f472b6', '#fb7185', '#fbcfe8']
const SPARKS = ['#38bdf8', '#818cf8', '#f43f5e', '#fbbf24', '#34d399', '#c084fc']

const SPECS: Record<Effect, EffectSpec> = {
  snow: {
    count: 45,
    wrap: 'falling',
    sway: 14,
    make(p, r) {
      p.variant = r.chance(0.35) ? 'main' : 'small'
      p.size = p.variant === 'main' ? r(6, 10) : r(1.5, 3.5)
      p.vx = r(-6, 6)
      p.vy = r(20, 45)
      p.color = '#ffffff'
    },
  },
  presents: {
    count: 22,
    wrap: 'rising',
    sway: 10,
    make(p, r) {
      p.size = r(12, 18)
      p.vx = r(-5, 5)
      p.vy = -r(16, 36)
      p.color = r.pick(BOX)
      p.accent = r.pick(RIBBON)
    },
  },
  hearts: {
    count: 26,
    wrap: 'rising',
    sway: 10,
    make(p, r) {
      p.size = r(10, 17)
      p.vx = r(-5, 5)
      p.vy = -r(18, 42)
      p.color = r.pick(HEARTS)
    },
  },
  halloween: {
    count: 24,
    wrap: 'drifting',
    sway: 18,
    make(p, r) {
      p.variant = r.chance(0.7) ? 'main' : 'small'
      p.size = p.variant === 'main' ? r(13, 19) : r(2, 5)
      p.vx = r(5, 20)
      p.vy = r(18, 43)
      p.color = p.variant === 'main' ? '#f97316' : '#fbbf24'
    },
  },
  eggs: {
    count: 24,
    wrap: 'drifting',
    sway: 18,
    make(p, r) {
      p.size = r(11, 16)
      p.pattern = r.pick(['stripes', 'dots', 'zigzag'] as const)
      p.vx = r(-6, 6)
      p.vy = r(18, 42)
      p.color = r.pick(SHELLS)
      p.accent = r.pick(EGG_PATTERNS)
    },
  },
  leaves: {
    count: 26,
    wrap: 'drifting',
    sway: 18,
    make(p, r) {
      p.size = r(12, 18)
      p.aspect = r(0.85, 1.15)
      p.vx = r(10, 30)
      p.vy = r(22, 50)
      p.spin = r(-0.9, 0.9)
      p.color = r.pick(LEAVES)
    },
  },
  spring: {
    count: 32,
    wrap: 'drifting',
    sway: 18,
    make(p, r) {
      p.size = r(8, 13)
      p.vx = r(8, 26)
      p.vy = r(18, 42)
      p.spin = r(-0.75, 0.75)
      p.color = r.pick(PETALS)
      p.accent = '#fef08a'
    },
  },
  fireworks: {
    count: 40,
    wrap: 'bursting',
    sway: 0,
    make(p, r) {
      p.size = r(1.2, 3.2)
      p.vx = r(-27.5, 27.5)
      p.vy = r(-27.5, 27.5)
      p.baseAlpha = r(0.4, 1)
      p.maxLife = r(1.2, 3.4)
      p.life = 0
      p.color = r.pick(SPARKS)
    },
  },
}

/** The effect a name animates, or null for none; unknown names burst like fireworks. */
export function effectOf(name: string | null | undefined): { effect: Effect; count: number } | null {
  if (!name || name === 'none') return null
  if ((EFFECTS as readonly string[]).includes(name)) return { effect: name as Effect, count: SPECS[name as Effect].count }
  return { effect: 'fireworks', count: 25 }
}

function fresh(x: number, y: number): Particle {
  return { x, y, vx: 0, vy: 0, size: 1, alpha: 0, baseAlpha: 0, angle: 0, spin: 0, phase: 0, variant: 'main', color: '#ffffff' }
}

/** The effect's particles, spread over the whole window. */
export function createParticles(name: string, width: number, height: number, rng: Rng = Math.random): Particle[] {
  const chosen = effectOf(name)
  if (!chosen) return []
  const r = ranged(rng)
  const spec = SPECS[chosen.effect]
  return Array.from({ length: chosen.count }, () => {
    const p = fresh(r(0, width), r(0, height))
    p.angle = r(0, Math.PI * 2)
    p.phase = r(0, Math.PI * 2)
    p.baseAlpha = r(0.35, 0.8)
    spec.make(p, r)
    if (chosen.effect === 'fireworks') p.y = r(0.1, 0.75) * height
    p.alpha = chosen.effect === 'fireworks' ? 0 : p.baseAlpha
    return p
  })
}

function restartSpark(p: Particle, width: number, height: number, r: Range): void {
  p.x = r(0.1, 0.9) * width
  p.y = r(0.12, 0.72) * height
  const speed = r(20, 70)
  const direction = r(0, Math.PI * 2)
  p.vx = Math.cos(direction) * speed
  p.vy = Math.sin(direction) * speed
  p.life = 0
  p.maxLife = r(1.2, 3.4)
  p.alpha = 0
}

/** Moves every particle by one frame of `elapsed` seconds (capped), wrapping at the edges. */
export function stepParticles(
  particles: Particle[],
  name: string,
  elapsed: number,
  width: number,
  height: number,
  rng: Rng = Math.random,
): void {
  const chosen = effectOf(name)
  if (!chosen) return
  const spec = SPECS[chosen.effect]
  const dt = Math.max(0, Math.min(MAX_FRAME_SECONDS, elapsed))
  const r = ranged(rng)
  for (const p of particles) {
    p.phase += 1.5 * dt
    p.angle += p.spin * dt
    if (spec.wrap === 'bursting') {
      p.vy += FIREWORKS_GRAVITY * dt
      p.x += p.vx * dt
      p.y += p.vy * dt
      p.life = (p.life ?? 0) + dt
      const max = p.maxLife ?? 1
      const t = p.life / max
      p.alpha = t < 0.15 ? (t / 0.15) * p.baseAlpha : Math.max(0, p.baseAlpha * (1 - (t - 0.15) / 0.85))
      if (p.life >= max) restartSpark(p, width, height, r)
      continue
    }
    p.x += (p.vx + Math.sin(p.phase) * spec.sway) * dt
    p.y += p.vy * dt
    if (spec.wrap === 'falling' && p.y > height + 20) {
      p.y = -15
      p.x = r(0, width)
    } else if (spec.wrap === 'rising' && p.y < -35) {
      p.y = height + 25
      p.x = r(0, width)
    } else if (spec.wrap === 'drifting' && (p.y > height + 30 || p.x > width + 30)) {
      p.y = -20
      p.x = r(-50, width + 50)
    }
  }
}

/** The canvas's pixel size for a window: the ratio capped at 2. */
export function canvasSize(width: number, height: number, devicePixelRatio: number) {
  const ratio = Math.min(MAX_PIXEL_RATIO, devicePixelRatio > 0 ? devicePixelRatio : 1)
  return { width: Math.round(width * ratio), height: Math.round(height * ratio), ratio }
}

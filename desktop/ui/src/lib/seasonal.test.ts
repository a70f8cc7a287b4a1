import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import SeasonalEffects from '../components/SeasonalEffects.vue'
import { canvasSize, createParticles, effectOf, stepParticles } from './seasonal'

// A repeatable sequence in [0, 1).
function seeded(seed = 7) {
  let s = seed
  return () => {
    s = (s * 16807) % 2147483647
    return (s - 1) / 2147483646
  }
}

describe('particles', () => {
  it.each([
    ['snow', 45],
    ['presents', 22],
    ['hearts', 26],
    ['halloween', 24],
    ['eggs', 24],
    ['leaves', 26],
    ['spring', 32],
    ['fireworks', 40],
    ['aurora', 25],
  ])('%s has %i particles, all inside the window', (name, count) => {
    const ps = createParticles(name, 800, 600, seeded())
    expect(ps).toHaveLength(count)
    for (const p of ps) {
      expect(p.x).toBeGreaterThanOrEqual(0)
      expect(p.x).toBeLessThanOrEqual(800)
      expect(p.y).toBeGreaterThanOrEqual(0)
      expect(p.y).toBeLessThanOrEqual(600)
    }
  })

  it('an unknown name bursts like fireworks; none and empty draw nothing', () => {
    expect(effectOf('aurora')).toEqual({ effect: 'fireworks', count: 25 })
    expect(effectOf('none')).toBeNull()
    expect(effectOf('')).toBeNull()
    expect(createParticles('none', 800, 600)).toEqual([])
  })

  it('keeps each effect within its ranges', () => {
    const snow = createParticles('snow', 800, 600, seeded(3))
    const flakes = snow.filter((p) => p.variant === 'main')
    expect(flakes.length).toBeGreaterThan(5)
    expect(flakes.length).toBeLessThan(30)
    for (const p of flakes) expect(p.size).toBeGreaterThanOrEqual(6)
    for (const p of snow.filter((q) => q.variant === 'small')) expect(p.size).toBeLessThanOrEqual(3.5)
    for (const p of snow) expect(p.vy).toBeGreaterThanOrEqual(20)
    for (const p of createParticles('hearts', 800, 600, seeded(5))) expect(p.vy).toBeLessThan(0)
    for (const p of createParticles('fireworks', 800, 600, seeded(9))) {
      expect(p.y).toBeGreaterThanOrEqual(60)
      expect(p.y).toBeLessThanOrEqual(450)
      expect(p.alpha).toBe(0)
    }
  })
})

describe('a frame', () => {
  it('a long pause moves particles as if 0.1 s had passed', () => {
    const a = createParticles('snow', 800, 600, seeded(11))
    const b = structuredClone(a)
    stepParticles(a, 'snow', 5, 800, 600)
    stepParticles(b, 'snow', 0.1, 800, 600)
    expect(a.map((p) => [p.x, p.y])).toEqual(b.map((p) => [p.x, p.y]))
  })

  it.each([
    ['snow below the bottom re-enters at the top', 'snow', { y: 625, vy: 30 }, (p: { y: number }) => p.y === -15],
    ['a heart above the top re-enters at the bottom', 'hearts', { y: -36, vy: -20 }, (p: { y: number }) => p.y === 625],
    ['a leaf past the right edge re-enters at the top', 'leaves', { x: 835, y: 100, vx: 20 }, (p: { y: number }) => p.y === -20],
  ])('%s', (_name, effect, place, check) => {
    const [p] = createParticles(effect, 800, 600, seeded(13)).slice(0, 1)
    Object.assign(p, place)
    stepParticles([p], effect, 0.05, 800, 600)
    expect(check(p)).toBe(true)
  })

  it('a spark fades in, out, and starts again elsewhere', () => {
    const [p] = createParticles('fireworks', 800, 600, seeded(17))
    p.maxLife = 2
    const seen: number[] = []
    for (let i = 0; i < 19; i++) {
      stepParticles([p], 'fireworks', 0.1, 800, 600)
      seen.push(p.alpha)
    }
    expect(seen[1]).toBeGreaterThan(seen[0])
    expect(Math.max(...seen)).toBeCloseTo(p.baseAlpha, 1)
    expect(seen[18]).toBeLessThan(seen[5])
    stepParticles([p], 'fireworks', 0.1, 800, 600)
    expect(p.life).toBe(0)
  })

  it('caps the canvas at twice the window size', () => {
    expect(canvasSize(1000, 500, 3)).toEqual({ width: 2000, height: 1000, ratio: 2 })
    expect(canvasSize(1000, 500, 1)).toEqual({ width: 1000, height: 500, ratio: 1 })
  })
})

describe('the canvas', () => {
  afterEach(() => vi.restoreAllMocks())

  function prefersReducedMotion(reduce: boolean) {
    vi.spyOn(window, 'matchMedia').mockImplementation((q: string) => ({ matches: reduce && q.includes('reduce') }) as MediaQueryList)
  }

  it.each([
    ['with reduced motion, whatever the effect', true, 'snow'],
    ['for "none"', false, 'none'],
    ['for an empty name', false, ''],
  ])('does not exist %s', (_name, reduce, effect) => {
    prefersReducedMotion(reduce)
    const w = mount(SeasonalEffects, { props: { effect } })
    expect(w.find('canvas').exists()).toBe(false)
    w.unmount()
  })

  it('is transparent to the pointer and hidden from assistive technology; a hidden page stops the frames', async () => {
    prefersReducedMotion(false)
    const cancel = vi.spyOn(window, 'cancelAnimationFrame')
    const w = mount(SeasonalEffects, { props: { effect: 'snow' }, attachTo: document.body })
    await nextTick()
    const canvas = w.get('canvas')
    expect(canvas.attributes('aria-hidden')).toBe('true')
    expect(canvas.classes()).toContain('pointer-events-none')
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true })
    document.dispatchEvent(new Event('visibilitychange'))
    expect(cancel).toHaveBeenCalled()
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false })
    w.unmount()
  })
})

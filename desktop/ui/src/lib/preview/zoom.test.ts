import { afterEach, describe, expect, it, vi } from 'vitest'
import { anchoredPan, buttonZoom, panLimit, pictureStyle, pinchZoom, rotate, swipeDirection, wheelZoom } from './zoom'
import { usePreviewZoom } from '../../composables/preview/usePreviewZoom'

const BOX = { left: 100, top: 50, width: 800, height: 600 } // centre (500, 350)

describe('zoom limits', () => {
  it.each([
    ['button in from 1', buttonZoom(1, 1), 1.25],
    ['button in from 3.9 reaches 4', buttonZoom(3.9, 1), 4],
    ['button in stays at 4', buttonZoom(4, 1), 4],
    ['button out from 1.1 stops at 1', buttonZoom(1.1, -1), 1],
    ['button steps round to hundredths', buttonZoom(1.333, 1), 1.58],
    ['wheel up in pixels', wheelZoom(1, -100, 0, false), 1.2],
    ['wheel step is capped at 0.4', wheelZoom(1, -1000, 0, false), 1.4],
    ['wheel in lines counts 24 px a line', wheelZoom(1, -3, 1, false), 1.14],
    ['a page of wheel is capped like any step', wheelZoom(2, 1, 2, false), 1.6],
    ['pinch (Control) is five times as fast', wheelZoom(1, -10, 0, true), 1.1],
    ['the wheel goes past 4 up to 5', wheelZoom(4.8, -1000, 0, false), 5],
    ['the wheel never goes below 1', wheelZoom(1.1, 1000, 0, false), 1],
    ['pinch to double distance', pinchZoom(1.5, 100, 200), 3],
    ['pinch cannot exceed 5', pinchZoom(3, 100, 400), 5],
    ['pinch in below 1 stays at 1', pinchZoom(1.2, 200, 50), 1],
    ['pinch without a start distance keeps the zoom', pinchZoom(2, 0, 100), 2],
  ])('%s', (_name, got, want) => expect(got).toBe(want))

  it.each([
    [0, 1, 90],
    [270, 1, 0],
    [0, -1, 270],
    [90, -1, 0],
  ] as const)('rotation %i turned %i gives %i', (from, dir, want) => expect(rotate(from, dir)).toBe(want))
})

describe('anchored zoom and pan limits', () => {
  it.each([
    // pointer at the centre: the pan stays
    ['centre', { x: 0, y: 0 }, { x: 500, y: 350 }, 1, 2, { x: 0, y: 0 }],
    // pointer 100 px right of centre: panX − (100 − 0)(2 − 1) = −100
    ['right of centre', { x: 0, y: 0 }, { x: 600, y: 350 }, 1, 2, { x: -100, y: 0 }],
    // existing pan enters the formula: 20 − (600 − 500 − 20)(1.5 − 1) = −20
    ['with an existing pan', { x: 20, y: 10 }, { x: 600, y: 450 }, 2, 3, { x: -20, y: -35 }],
    // the corner at zoom 5 would pan by (−400)(−4)=1600 → limit 400·4+100 = 1700 not reached; y: 300·4+100
    ['far corner within limits', { x: 0, y: 0 }, { x: 100, y: 50 }, 1, 5, { x: 1600, y: 1200 }],
    // a big existing pan is cut to the limit of the new zoom (400·0.2 + 100 = 180)
    ['clamped to the new limit', { x: 900, y: -900 }, { x: 500, y: 350 }, 1.1, 1.2, { x: 180, y: -160 }],
    // back to 1: recentred
    ['zoom 1 recentres', { x: 300, y: 200 }, { x: 700, y: 100 }, 1.5, 1, { x: 0, y: 0 }],
  ])('%s', (_name, pan, pointer, from, to, want) => {
    const got = anchoredPan(pan, pointer, BOX, from, to)
    expect(got.x).toBeCloseTo(want.x, 6)
    expect(got.y).toBeCloseTo(want.y, 6)
  })

  it('limits grow with the overhang plus a fixed slack', () => {
    expect(panLimit(800, 1)).toBe(100)
    expect(panLimit(800, 3)).toBe(900)
  })
})

describe('swipes and picture style', () => {
  it.each([
    [-60, 10, 'next'],
    [60, 10, 'previous'],
    [-50, 0, null], // must be more than 50
    [-80, 40, null], // too steep
    [0, 0, null],
  ] as const)('travel %i, %i → %s', (dx, dy, want) => expect(swipeDirection(dx, dy)).toBe(want))

  it('writes the transform, cursor and transitions', () => {
    const base = { zoom: 2, rotation: 90, panX: -10, panY: 5, isDragging: false, isWheeling: false, isResetting: false }
    expect(pictureStyle(base)).toEqual({ transform: 'translate(-10px, 5px) scale(2) rotate(90deg)', cursor: 'grab', transition: 'transform 0.15s ease-out' })
    expect(pictureStyle({ ...base, isDragging: true })).toMatchObject({ cursor: 'grabbing', transition: 'none' })
    expect(pictureStyle({ ...base, zoom: 1 }, true)).toMatchObject({ cursor: 'default', filter: 'blur(24px)', transition: 'transform 0.15s ease-out, filter 0.3s ease-out' })
  })
})

// Synthetic events carry only what the controller reads.
const target = { getBoundingClientRect: () => BOX }
const mouse = (x: number, y: number) => ({ clientX: x, clientY: y, currentTarget: target, preventDefault() {} }) as unknown as MouseEvent
const wheel = (deltaY: number, x = 500, y = 350) => ({ deltaY, deltaMode: 0, ctrlKey: false, clientX: x, clientY: y, currentTarget: target, cancelable: true, preventDefault() {} }) as unknown as WheelEvent
const touch = (now: Array<[number, number]>, lifted: Array<[number, number]> = []) => {
  const list = (pts: Array<[number, number]>) => pts.map(([clientX, clientY]) => ({ clientX, clientY }))
  return { touches: list(now), changedTouches: list(lifted), cancelable: true, preventDefault() {} } as unknown as TouchEvent
}

describe('the controller', () => {
  afterEach(() => vi.useRealTimers())

  it('a wheel that would go below 1 keeps zoom 1 and the pan at 0; buttons out to 1 recentre', () => {
    const z = usePreviewZoom()
    z.handleWheel(wheel(500))
    expect([z.zoom.value, z.panX.value, z.panY.value]).toEqual([1, 0, 0])
    z.handleWheel(wheel(-200, 700, 350))
    expect(z.zoom.value).toBe(1.4)
    expect(z.panX.value).toBeCloseTo(-80)
    z.handleZoomOut()
    z.handleZoomOut()
    expect([z.zoom.value, z.panX.value, z.panY.value]).toEqual([1, 0, 0])
    z.dispose()
  })

  it('a swipe at zoom 1 steps only when the caller asks; at zoom 2 the finger pans', () => {
    const z = usePreviewZoom()
    const onNext = vi.fn()
    const onPrevious = vi.fn()
    z.handleTouchStart(touch([[300, 300]]))
    z.handleTouchEnd(touch([], [[240, 310]]), { onNext, onPrevious })
    expect(onNext).toHaveBeenCalledTimes(1)
    z.handleTouchStart(touch([[300, 300]]))
    expect(() => z.handleTouchEnd(touch([], [[240, 310]]))).not.toThrow()

    z.handleDoubleClick(mouse(500, 350))
    expect(z.zoom.value).toBe(2)
    z.handleTouchStart(touch([[300, 300]]))
    z.handleTouchMove(touch([[240, 310]]))
    z.handleTouchEnd(touch([], [[240, 310]]), { onNext, onPrevious })
    expect(onNext).toHaveBeenCalledTimes(1)
    expect([z.panX.value, z.panY.value]).toEqual([-60, 10])
    z.dispose()
  })

  it('drags only a zoomed picture, and a double click centres the clicked point', () => {
    const z = usePreviewZoom()
    z.handleMouseDown(mouse(10, 10))
    z.handleMouseMove(mouse(50, 50))
    expect([z.isDragging.value, z.panX.value]).toEqual([false, 0])
    z.handleDoubleClick(mouse(600, 250))
    expect([z.zoom.value, z.panX.value, z.panY.value]).toEqual([2, -100, 100])
    z.handleMouseDown(mouse(10, 10))
    z.handleMouseMove(mouse(30, 5))
    z.handleMouseUp(mouse(30, 5))
    expect([z.isDragging.value, z.panX.value, z.panY.value]).toEqual([false, -80, 95])
    z.handleDoubleClick(mouse(0, 0))
    expect([z.zoom.value, z.panX.value, z.rotation.value]).toEqual([1, 0, 0])
    z.dispose()
  })

  it('hides the controls after the delay, but not while the pointer is over them', () => {
    vi.useFakeTimers()
    const z = usePreviewZoom()
    z.triggerControlsActivity()
    vi.advanceTimersByTime(2499)
    expect(z.showControls.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(z.showControls.value).toBe(false)
    z.handleMouseEnterControls()
    vi.advanceTimersByTime(10_000)
    expect(z.showControls.value).toBe(true)
    z.handleMouseLeaveControls()
    vi.advanceTimersByTime(2500)
    expect(z.showControls.value).toBe(false)
    z.resetZoomAndPan()
    expect(z.imageStyle.value.transition).toBe('none')
    vi.advanceTimersByTime(50)
    expect(z.imageStyle.value.transition).toBe('transform 0.15s ease-out')
    z.dispose()
  })
})

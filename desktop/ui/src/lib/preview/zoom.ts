// The arithmetic of the picture viewer's zoom and pan, kept apart from the
// reactive controller so that every limit can be checked with plain numbers.

export const BUTTON_STEP = 0.25
export const BUTTON_MAX = 4
export const WHEEL_MAX = 5
export const MIN_ZOOM = 1
export const PAN_SLACK = 100
export const SWIPE_MIN_X = 50
export const SWIPE_MAX_Y = 40

const LINE_PX = 24
const PAGE_PX = 300
const PINCH_RATE = 0.01
const WHEEL_RATE = 0.002
const MAX_WHEEL_STEP = 0.4

export const round2 = (n: number) => Math.round(n * 100) / 100
const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n))

/** The zoom after one press of the zoom-in (+1) or zoom-out (−1) button. */
export function buttonZoom(zoom: number, direction: 1 | -1): number {
  return clamp(round2(zoom + direction * BUTTON_STEP), MIN_ZOOM, BUTTON_MAX)
}

/** Rotation after a quarter turn, kept within 0 … 359. */
export function rotate(rotation: number, direction: 1 | -1): number {
  return (((rotation + direction * 90) % 360) + 360) % 360
}

/** Wheel delta modes of the DOM: pixels, lines, pages. */
export function wheelZoom(zoom: number, deltaY: number, deltaMode: number, ctrlKey: boolean): number {
  let amount = -deltaY
  if (deltaMode === 1) amount *= LINE_PX
  else if (deltaMode === 2) amount *= PAGE_PX
  const step = clamp(amount * (ctrlKey ? PINCH_RATE : WHEEL_RATE), -MAX_WHEEL_STEP, MAX_WHEEL_STEP)
  return clamp(round2(zoom + step), MIN_ZOOM, WHEEL_MAX)
}

export interface Box {
  left: number
  top: number
  width: number
  height: number
}

/** The largest pan along one axis at a zoom: half the size times the overhang, plus some slack. */
export function panLimit(size: number, zoom: number): number {
  return (size / 2) * (zoom - 1) + PAN_SLACK
}

/**
 * The pan that keeps the point under the pointer where it is when the zoom
 * goes from `from` to `to`, clamped to the pan limits of the new zoom.
 */
export function anchoredPan(
  pan: { x: number; y: number },
  pointer: { x: number; y: number },
  box: Box,
  from: number,
  to: number,
): { x: number; y: number } {
  if (to <= MIN_ZOOM) return { x: 0, y: 0 }
  const r = to / from
  const cx = box.left + box.width / 2
  const cy = box.top + box.height / 2
  const x = pan.x - (pointer.x - cx - pan.x) * (r - 1)
  const y = pan.y - (pointer.y - cy - pan.y) * (r - 1)
  const lx = panLimit(box.width, to)
  const ly = panLimit(box.height, to)
  return { x: clamp(x, -lx, lx), y: clamp(y, -ly, ly) }
}

/** Zoom of a two-finger pinch: the zoom at its start times the distance ratio. */
export function pinchZoom(startZoom: number, startDistance: number, distance: number): number {
  if (!(startDistance > 0)) return startZoom
  return clamp(round2(startZoom * (distance / startDistance)), MIN_ZOOM, WHEEL_MAX)
}

/** A lifted finger's travel at zoom 1: a step to the next or previous file, or nothing. */
export function swipeDirection(dx: number, dy: number): 'next' | 'previous' | null {
  if (Math.abs(dx) <= SWIPE_MIN_X || Math.abs(dy) >= SWIPE_MAX_Y) return null
  return dx < 0 ? 'next' : 'previous'
}

/** The pan that centres a double-clicked point at zoom 2. */
export function doubleClickPan(pointer: { x: number; y: number }, box: Box): { x: number; y: number } {
  return { x: -(pointer.x - (box.left + box.width / 2)), y: -(pointer.y - (box.top + box.height / 2)) }
}

export interface ViewState {
  zoom: number
  rotation: number
  panX: number
  panY: number
  isDragging: boolean
  isWheeling: boolean
  isResetting: boolean
}

export function pictureStyle(s: ViewState, blurred = false): Record<string, string> {
  const style: Record<string, string> = {
    transform: `translate(${s.panX}px, ${s.panY}px) scale(${s.zoom}) rotate(${s.rotation}deg)`,
    cursor: s.isDragging ? 'grabbing' : s.zoom > 1 ? 'grab' : 'default',
    transition: s.isDragging || s.isWheeling || s.isResetting ? 'none' : blurred ? 'transform 0.15s ease-out, filter 0.3s ease-out' : 'transform 0.15s ease-out',
  }
  if (blurred) style.filter = 'blur(24px)'
  return style
}

// Which presses on a drag area move the window: the primary button only,
// and never a press on a control inside it.

const NO_DRAG = 'button, input, textarea, select, a, [role="button"], [data-no-drag]'

export interface PressLike {
  button: number
  target: EventTarget | null
}

export function isDragPress(event: PressLike): boolean {
  if (event.button !== 0) return false
  const target = event.target as { closest?: (selector: string) => unknown } | null
  if (target && typeof target.closest === 'function' && target.closest(NO_DRAG)) return false
  return true
}

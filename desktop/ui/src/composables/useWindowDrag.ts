import { isDragPress, type PressLike } from '../lib/drag'
import { startDragging, toggleMaximize } from '../native/shell'

export async function startWindowDrag(event: PressLike): Promise<void> {
  if (!isDragPress(event)) return
  try {
    await startDragging()
  } catch (error) {
    console.debug('Window startDragging skipped/failed:', String(error))
  }
}

export async function toggleWindowMaximize(event: PressLike): Promise<void> {
  if (!isDragPress(event)) return
  try {
    await toggleMaximize()
  } catch (error) {
    console.debug('Window toggleMaximize skipped/failed:', String(error))
  }
}

export function useWindowDrag() {
  return { startWindowDrag, toggleWindowMaximize }
}

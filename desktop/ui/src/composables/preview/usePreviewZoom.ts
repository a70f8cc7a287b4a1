// View state of the quick-look picture viewer: zoom, rotation and pan by
// buttons, wheel or trackpad pinch, drags and touches, plus the auto-hiding
// of the viewer's controls. The picture itself is rendered by the viewer.
import { computed, getCurrentInstance, onBeforeUnmount, ref } from 'vue'
import {
  anchoredPan,
  buttonZoom,
  doubleClickPan,
  MIN_ZOOM,
  pictureStyle,
  pinchZoom,
  rotate,
  round2,
  swipeDirection,
  wheelZoom,
  type Box,
} from '../../lib/preview/zoom'

const CONTROLS_DELAY_MS = 2500
const WHEEL_MS = 120
const RESET_MS = 50

type Callback = () => void
interface Steps {
  onNext?: () => void
  onPrevious?: () => void
}
interface Point {
  x: number
  y: number
}

function boxOf(target: EventTarget | null): Box {
  const el = target as Element | null
  const r = el?.getBoundingClientRect?.()
  return r ? { left: r.left, top: r.top, width: r.width, height: r.height } : { left: 0, top: 0, width: 0, height: 0 }
}

const fingers = (list: TouchList | undefined) => Array.from(list ?? []) as Touch[]
const distance = (a: Touch, b: Touch) => Math.hypot(a.clientX - b.clientX, a.clientY - b.clientY)

export function usePreviewZoom() {
  const zoom = ref(1)
  const rotation = ref(0)
  const panX = ref(0)
  const panY = ref(0)
  const isDragging = ref(false)
  const isWheeling = ref(false)
  const showControls = ref(true)
  const isHoveringControls = ref(false)
  const isResetting = ref(false)

  let dragStart: Point = { x: 0, y: 0 }
  let panAtDragStart: Point = { x: 0, y: 0 }
  let touchStart: Point | null = null
  let pinchDistance = 0
  let pinchStartZoom = 1
  let hideTimer: ReturnType<typeof setTimeout> | null = null
  let wheelTimer: ReturnType<typeof setTimeout> | null = null
  let resetTimer: ReturnType<typeof setTimeout> | null = null

  const state = () => ({
    zoom: zoom.value,
    rotation: rotation.value,
    panX: panX.value,
    panY: panY.value,
    isDragging: isDragging.value,
    isWheeling: isWheeling.value,
    isResetting: isResetting.value,
  })
  const getImageStyle = (blurred = false) => pictureStyle(state(), blurred)
  const imageStyle = computed(() => getImageStyle(false))

  function stopHideTimer() {
    if (hideTimer) clearTimeout(hideTimer)
    hideTimer = null
  }
  function triggerControlsActivity(delay = CONTROLS_DELAY_MS) {
    showControls.value = true
    stopHideTimer()
    hideTimer = setTimeout(() => {
      hideTimer = null
      if (!isDragging.value && !isHoveringControls.value) showControls.value = false
    }, delay)
  }
  function handleMouseEnterControls() {
    isHoveringControls.value = true
    showControls.value = true
    stopHideTimer()
  }
  function handleMouseLeaveControls() {
    isHoveringControls.value = false
    triggerControlsActivity()
  }
  function hideControls() {
    stopHideTimer()
    showControls.value = false
  }
  function toggleControls() {
    if (showControls.value) hideControls()
    else triggerControlsActivity()
  }

  function resetPan() {
    panX.value = 0
    panY.value = 0
  }
  function setZoom(next: number) {
    zoom.value = next
    if (next <= MIN_ZOOM) resetPan()
  }
  function handleZoomIn() {
    setZoom(buttonZoom(zoom.value, 1))
    triggerControlsActivity()
  }
  function handleZoomOut() {
    setZoom(buttonZoom(zoom.value, -1))
    triggerControlsActivity()
  }
  function handleZoomReset() {
    zoom.value = 1
    rotation.value = 0
    resetPan()
    triggerControlsActivity()
  }
  function handleRotate() {
    rotation.value = rotate(rotation.value, 1)
    triggerControlsActivity()
  }
  function handleRotateCcw() {
    rotation.value = rotate(rotation.value, -1)
    triggerControlsActivity()
  }
  function handleDoubleClick(e: MouseEvent) {
    if (zoom.value === 1) {
      const pan = doubleClickPan({ x: e.clientX, y: e.clientY }, boxOf(e.currentTarget))
      zoom.value = 2
      panX.value = pan.x
      panY.value = pan.y
      triggerControlsActivity()
    } else handleZoomReset()
  }

  function handleWheel(e: WheelEvent, callback?: Callback) {
    callback?.()
    if (e.cancelable) e.preventDefault()
    triggerControlsActivity()
    const old = zoom.value
    const next = wheelZoom(old, e.deltaY, e.deltaMode, e.ctrlKey)
    if (next === old) return
    isWheeling.value = true
    if (wheelTimer) clearTimeout(wheelTimer)
    wheelTimer = setTimeout(() => {
      wheelTimer = null
      isWheeling.value = false
    }, WHEEL_MS)
    const pan = anchoredPan({ x: panX.value, y: panY.value }, { x: e.clientX, y: e.clientY }, boxOf(e.currentTarget), old, next)
    zoom.value = next
    panX.value = pan.x
    panY.value = pan.y
  }

  function startDrag(at: Point) {
    isDragging.value = true
    dragStart = at
    panAtDragStart = { x: panX.value, y: panY.value }
  }
  function dragTo(at: Point) {
    panX.value = panAtDragStart.x + (at.x - dragStart.x)
    panY.value = panAtDragStart.y + (at.y - dragStart.y)
  }
  function handleMouseDown(e: MouseEvent, callback?: Callback) {
    callback?.()
    triggerControlsActivity()
    if (zoom.value <= 1) return
    e.preventDefault()
    startDrag({ x: e.clientX, y: e.clientY })
  }
  function handleMouseMove(e: MouseEvent, callback?: Callback) {
    callback?.()
    triggerControlsActivity()
    if (isDragging.value) dragTo({ x: e.clientX, y: e.clientY })
  }
  function handleMouseUp(_e?: MouseEvent, callback?: Callback) {
    callback?.()
    if (!isDragging.value) return
    isDragging.value = false
    triggerControlsActivity()
  }

  function handleTouchStart(e: TouchEvent, callback?: Callback) {
    callback?.()
    triggerControlsActivity()
    const touches = fingers(e.touches)
    if (touches.length >= 2) {
      pinchDistance = distance(touches[0], touches[1])
      pinchStartZoom = zoom.value
      return
    }
    if (touches.length === 1) {
      touchStart = { x: touches[0].clientX, y: touches[0].clientY }
      if (zoom.value > 1) startDrag(touchStart)
    }
  }
  function handleTouchMove(e: TouchEvent, callback?: Callback) {
    callback?.()
    triggerControlsActivity()
    const touches = fingers(e.touches)
    if (touches.length >= 2 && pinchDistance > 0) {
      setZoom(pinchZoom(pinchStartZoom, pinchDistance, distance(touches[0], touches[1])))
      if (e.cancelable) e.preventDefault()
    } else if (touches.length === 1 && isDragging.value) {
      dragTo({ x: touches[0].clientX, y: touches[0].clientY })
      if (e.cancelable) e.preventDefault()
    }
  }
  function handleTouchEnd(e: TouchEvent, steps?: Steps) {
    if (fingers(e.touches).length < 2) pinchDistance = 0
    if (isDragging.value) {
      isDragging.value = false
      triggerControlsActivity()
      return
    }
    const lifted = fingers(e.changedTouches)
    if (zoom.value !== 1 || !touchStart || lifted.length !== 1) return
    const direction = swipeDirection(lifted[0].clientX - touchStart.x, lifted[0].clientY - touchStart.y)
    touchStart = null
    if (direction === 'next') steps?.onNext?.()
    else if (direction === 'previous') steps?.onPrevious?.()
  }

  function resetZoomAndPan() {
    isResetting.value = true
    zoom.value = 1
    rotation.value = 0
    resetPan()
    if (resetTimer) clearTimeout(resetTimer)
    resetTimer = setTimeout(() => {
      resetTimer = null
      isResetting.value = false
    }, RESET_MS)
  }

  function dispose() {
    for (const timer of [hideTimer, wheelTimer, resetTimer]) if (timer) clearTimeout(timer)
    hideTimer = wheelTimer = resetTimer = null
  }
  if (getCurrentInstance()) onBeforeUnmount(dispose)

  return {
    zoom,
    rotation,
    panX,
    panY,
    isDragging,
    isWheeling,
    showControls,
    isHoveringControls,
    imageStyle,
    zoomPercent: computed(() => Math.round(round2(zoom.value) * 100)),
    triggerControlsActivity,
    handleMouseEnterControls,
    handleMouseLeaveControls,
    hideControls,
    toggleControls,
    handleZoomIn,
    handleZoomOut,
    handleZoomReset,
    handleRotate,
    handleRotateCcw,
    handleDoubleClick,
    handleWheel,
    handleMouseDown,
    handleMouseMove,
    handleMouseUp,
    handleTouchStart,
    handleTouchMove,
    handleTouchEnd,
    resetPan,
    getImageStyle,
    resetZoomAndPan,
    dispose,
  }
}

export type PreviewZoom = ReturnType<typeof usePreviewZoom>

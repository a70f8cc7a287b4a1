// The drive manager's first-run tour. One tour per window instance: the
// sidebar's tour button, the settings' reset and the window's own first-run
// start all go through the same state here.
import { createTour, stepTitle, type Tour, type TourAlign, type TourSide } from '@korvantis/tour'
import { nextTick, ref } from 'vue'
import { i18n } from '../../i18n'
import { useSettingsStore } from '../../stores/settings'

interface DesktopStep {
  target: string
  key: string
  icon: string
  side: TourSide
  align: TourAlign
}

export const DESKTOP_TOUR_STEPS: readonly DesktopStep[] = [
  { target: 'desktop-sync', key: 'sync', icon: '🔄', side: 'right', align: 'center' },
  { target: 'desktop-sidebar-nav', key: 'nav', icon: '🗂️', side: 'right', align: 'start' },
  { target: 'desktop-actions', key: 'actions', icon: '⚡', side: 'bottom', align: 'start' },
  { target: 'desktop-transfers', key: 'transfers', icon: '📦', side: 'right', align: 'center' },
  { target: 'desktop-settings', key: 'settings', icon: '⚙️', side: 'bottom', align: 'end' },
]

/** How long after the window appears the first-run tour starts. */
export const TOUR_START_DELAY_MS = 700

const tourOpen = ref(false)
let active: Tour | null = null

const t = (key: string, values?: Record<string, unknown>) => (values ? i18n.global.t(key, values) : i18n.global.t(key))

function closeTour() {
  const running = active
  active = null
  if (running?.isActive()) running.close()
  tourOpen.value = false
}

async function startTour(): Promise<void> {
  closeTour()
  await nextTick()
  const present = DESKTOP_TOUR_STEPS.filter((s) => document.querySelector(`[data-tour="${s.target}"]`))
  if (present.length === 0) {
    console.warn('[DesktopTour] No tour targets found in DOM.')
    return
  }
  const settings = useSettingsStore()
  const total = present.length
  let tour: Tour | null = null
  tour = createTour({
    steps: present.map((s, i) => ({
      element: `[data-tour="${s.target}"]`,
      popover: {
        title: stepTitle(document, t('desktop_tour.step_counter', { current: i + 1, total }), t(`desktop_tour.steps.${s.key}_title`), s.icon),
        description: t(`desktop_tour.steps.${s.key}_desc`),
        side: s.side,
        align: s.align,
      },
    })),
    nextBtnText: `${t('desktop_tour.next')} →`,
    prevBtnText: `← ${t('desktop_tour.back')}`,
    doneBtnText: `${t('desktop_tour.get_started')} ✓`,
    onEnd: () => {
      // A run replaced by another, or closed with the window, marks nothing.
      if (active !== tour) return
      active = null
      tourOpen.value = false
      // Finished or left early, the user has seen it: it does not come back
      // by itself.
      settings.markDesktopTourCompleted()
    },
  })
  active = tour
  tourOpen.value = true
  tour.start()
}

/** Clears the completed mark and runs the tour again. */
function resetTour(): Promise<void> {
  useSettingsStore().resetDesktopTour()
  return startTour()
}

/**
 * Starts the tour once, after the window has settled, unless the user has
 * already been through it or one is open. Returns a cancel for unmount.
 */
function scheduleFirstRun(delayMs = TOUR_START_DELAY_MS): () => void {
  const settings = useSettingsStore()
  if (settings.hasCompletedDesktopTour) return () => {}
  const timer = setTimeout(() => {
    if (!settings.hasCompletedDesktopTour && !tourOpen.value) void startTour()
  }, delayMs)
  return () => clearTimeout(timer)
}

export function useDesktopTour() {
  return { tourOpen, startTour, closeTour, resetTour, scheduleFirstRun }
}

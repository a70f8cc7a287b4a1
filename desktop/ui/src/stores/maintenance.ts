import { defineStore } from 'pinia'
import { computed, onScopeDispose, ref } from 'vue'
import axios from 'axios'
import { api, ENDPOINTS, onMaintenanceSignal } from '../api/client'
import { translate } from '../i18n'
import { maintenanceMessageOf, retryAfterOf } from '../lib/maintenanceSignal'

export const AUTO_CHECK_MS = 30_000
export const MIN_RETRY_CHECK_MS = 10_000
export const UNREACHABLE_CHECK_MS = 15_000
export const STATUS_TIMEOUT_MS = 8_000

export const useMaintenanceStore = defineStore('maintenance', () => {
  const isUnderMaintenance = ref(false)
  const maintenanceMessage = ref<string | null>(null)
  const retryAfter = ref<number | null>(null)
  const countdownSeconds = ref<number | null>(null)
  const isUnreachable = ref(false)
  const checkError = ref<string | null>(null)
  const isChecking = ref(false)
  const lastCheckedAt = ref<number | null>(null)

  const displayMessage = computed(() => maintenanceMessage.value || translate('modals.maintenance.default_message'))

  let countdownTimer: ReturnType<typeof setInterval> | null = null
  let autoCheckTimer: ReturnType<typeof setTimeout> | null = null

  function stopCountdown(): void {
    if (countdownTimer !== null) clearInterval(countdownTimer)
    countdownTimer = null
  }

  function stopAutoCheck(): void {
    if (autoCheckTimer !== null) clearTimeout(autoCheckTimer)
    autoCheckTimer = null
  }

  const anyOn = () => isUnderMaintenance.value || isUnreachable.value

  function scheduleNextAutoCheck(delay = AUTO_CHECK_MS): void {
    stopAutoCheck()
    if (!anyOn()) return
    autoCheckTimer = setTimeout(async () => {
      autoCheckTimer = null
      if (!anyOn()) return
      await checkStatus()
      if (anyOn() && autoCheckTimer === null) scheduleNextAutoCheck(delay)
    }, delay)
  }

  function startCountdown(seconds: number): void {
    stopCountdown()
    countdownSeconds.value = seconds
    countdownTimer = setInterval(() => {
      if ((countdownSeconds.value ?? 0) > 0) countdownSeconds.value = (countdownSeconds.value ?? 0) - 1
      if ((countdownSeconds.value ?? 0) <= 0) {
        stopCountdown()
        if (isUnderMaintenance.value) checkStatus().catch(() => {})
      }
    }, 1000)
  }

  function setUnderMaintenance(active: boolean, ...rest: [message?: string | null, retry?: number | null]): void {
    if (!active) {
      isUnderMaintenance.value = false
      maintenanceMessage.value = null
      retryAfter.value = null
      countdownSeconds.value = null
      isUnreachable.value = false
      checkError.value = null
      stopCountdown()
      stopAutoCheck()
      return
    }
    isUnderMaintenance.value = true
    if (rest.length >= 1) maintenanceMessage.value = rest[0] ?? null
    const retry = rest.length >= 2 ? rest[1] : undefined
    if (retry !== undefined) {
      retryAfter.value = retry
      if (retry !== null && retry > 0) startCountdown(retry)
    }
    checkError.value = null
    scheduleNextAutoCheck(retry && retry > 0 ? Math.max(retry * 1000, MIN_RETRY_CHECK_MS) : AUTO_CHECK_MS)
  }

  function clearMaintenance(): void {
    setUnderMaintenance(false)
  }

  function setUnreachable(unreachable: boolean): void {
    if (unreachable) {
      isUnreachable.value = true
      checkError.value = translate('modals.maintenance.check_failed')
      scheduleNextAutoCheck(UNREACHABLE_CHECK_MS)
      return
    }
    const was = isUnreachable.value
    isUnreachable.value = false
    checkError.value = null
    // The re-check of a maintenance period keeps running; only the
    // reachability re-check ends here.
    if (!isUnderMaintenance.value) stopAutoCheck()
    else if (was) scheduleNextAutoCheck(AUTO_CHECK_MS)
  }

  async function checkStatus(): Promise<boolean> {
    isChecking.value = true
    checkError.value = null
    lastCheckedAt.value = Date.now()
    try {
      const { data } = await api.get(ENDPOINTS.SETTINGS, { timeout: STATUS_TIMEOUT_MS })
      if (data && typeof data === 'object' && (data as { maintenance_mode?: unknown }).maintenance_mode === true) {
        const message = (data as { maintenance_message?: unknown }).maintenance_message
        setUnderMaintenance(true, typeof message === 'string' && message ? message : null)
        return false
      }
      clearMaintenance()
      return true
    } catch (error) {
      const response = axios.isAxiosError(error) ? error.response : undefined
      if (!response) {
        setUnreachable(true)
        return false
      }
      if (response.status === 503) {
        const message = maintenanceMessageOf(response.data) ?? maintenanceMessage.value
        setUnderMaintenance(true, message, retryAfterOf(response.headers, response.data))
        return false
      }
      clearMaintenance()
      return true
    } finally {
      isChecking.value = false
    }
  }

  const stopListening = onMaintenanceSignal((signal) => {
    if (signal.unreachable) {
      setUnreachable(true)
    } else if (signal.active) {
      setUnreachable(false)
      setUnderMaintenance(true, signal.message ?? null, signal.retryAfter ?? null)
    } else {
      setUnreachable(false)
      if (isUnderMaintenance.value) clearMaintenance()
    }
  })

  onScopeDispose(() => {
    stopListening()
    stopCountdown()
    stopAutoCheck()
  })

  return {
    isUnderMaintenance,
    maintenanceMessage,
    retryAfter,
    countdownSeconds,
    isUnreachable,
    checkError,
    isChecking,
    lastCheckedAt,
    displayMessage,
    setUnderMaintenance,
    setUnreachable,
    clearMaintenance,
    checkStatus,
    startCountdown,
    stopCountdown,
    scheduleNextAutoCheck,
    stopAutoCheck,
  }
})

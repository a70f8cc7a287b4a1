// The realtime channel of this window: the user's private channel of the
// service's broadcast channel, turned into drive refreshes, a user refresh,
// thumbnail updates, sync passes and, for a revoked session, a sign-out.
// While the channel is not configured or stays down, the window polls.

import { ref, type Ref } from 'vue'
import {
  buildChannelOptions,
  DRIVE_EVENTS,
  POLLING_INTERVAL_MS,
  REALTIME_EVENTS,
  REFRESH_DEBOUNCE_MS,
  revocationOf,
  SOCKET_DOWN_GRACE_MS,
  targetsSession,
  tokenIdOf,
  userChannelName,
  wireEventName,
  type ChannelAuthorizer,
  type ChannelOptions,
  type RealtimeEvent,
} from '../lib/realtime'
import type { BroadcastSettings, UserRecord } from '../lib/session'

/** What the window's channel client offers (the channel protocol library's shape). */
export interface ChannelSocket {
  subscribe(channel: string): { bind(event: string, handler: (data: unknown) => void): unknown }
  connection: { bind(event: 'state_change', handler: (states: { previous: string; current: string }) => void): unknown }
  disconnect(): void
}

export interface RealtimeDeps {
  createSocket(options: ChannelOptions): ChannelSocket
  /** The channel authorisation request; resolves with the answer's body. */
  authorize(socketId: string, channelName: string): Promise<unknown>
  refreshDrive(): unknown
  fetchUser(): unknown
  logout(): void
  /** Drive events for the sync engine; only the main window has one. */
  dispatchToSync?(event: RealtimeEvent, data: unknown): void
  clearThumbnailFailure(hash: string): void
  overrideThumbnail(hash: string, url: string): void
  session(): { token: string | null; deviceId: string | null }
}

function settle(result: unknown, onError: (error: unknown) => void): void {
  if (result instanceof Promise) result.catch(onError)
}

export class RealtimeClient {
  echo: ChannelSocket | null = null
  currentUserId: number | null = null
  broadcast: BroadcastSettings | null = null
  pauseTimer: ReturnType<typeof setTimeout> | null = null
  pollingTimer: ReturnType<typeof setInterval> | null = null
  refreshDebounceTimer: ReturnType<typeof setTimeout> | null = null
  readonly isConnected: Ref<boolean> = ref(false)
  /** The grace period, polling interval and debounce; tests against a live service shorten them. */
  timing = { graceMs: SOCKET_DOWN_GRACE_MS, pollingMs: POLLING_INTERVAL_MS, debounceMs: REFRESH_DEBOUNCE_MS }

  constructor(private deps: RealtimeDeps) {}

  connect(user: Pick<UserRecord, 'id'> | null | undefined, settings: BroadcastSettings | null | undefined): void {
    if (!user || user.id === undefined || user.id === null) {
      this.disconnect()
      return
    }
    const next = settings ?? null
    if (!next || !next.enabled) {
      this.teardownSocket()
      this.broadcast = next
      this.currentUserId = user.id
      this.setPollingFallback(true)
      return
    }
    if (this.currentUserId === user.id && this.echo && JSON.stringify(this.broadcast) === JSON.stringify(next)) {
      this.broadcast = next
      return
    }
    this.broadcast = next
    this.currentUserId = user.id
    this.teardownSocket()
    this.start(user.id, next)
  }

  disconnect(): void {
    this.teardownSocket()
    this.currentUserId = null
    this.broadcast = null
    // Offline: the drive is polled until the socket is back. Signed out: there
    // is no session to poll with, and nothing starts.
    this.setPollingFallback(true)
  }

  private start(userId: number, settings: BroadcastSettings): void {
    const authorizer: ChannelAuthorizer = ({ socketId, channelName }, callback) => {
      this.deps.authorize(socketId, channelName).then(
        (data) => callback(null, data as { auth: string }),
        (error: unknown) => callback(error instanceof Error ? error : new Error(String(error)), null),
      )
    }
    const options = buildChannelOptions(settings, authorizer)
    if (!options) {
      console.warn('[Realtime] Broadcast driver has no app key; polling instead.')
      this.setPollingFallback(true)
      return
    }
    try {
      const socket = this.deps.createSocket(options)
      this.echo = socket
      const channel = socket.subscribe(`private-${userChannelName(userId)}`)
      for (const name of REALTIME_EVENTS) {
        channel.bind(wireEventName(name), (data: unknown) => {
          if (this.echo === socket) this.handleEvent(name, data ?? {})
        })
      }
      socket.connection.bind('state_change', ({ current }) => {
        if (this.echo === socket) this.handleConnectionState(current === 'connected')
      })
    } catch (error) {
      console.error('[Realtime] Could not start the broadcast channel:', error)
      this.echo = null
      this.setPollingFallback(true)
    }
  }

  handleConnectionState(connected: boolean): void {
    this.isConnected.value = connected
    if (connected) {
      this.clearPauseTimer()
      this.setPollingFallback(false)
      return
    }
    // The grace period counts from when the socket went down: the states a
    // reconnecting client passes through (connecting, unavailable, ...) do
    // not push it back, or a socket that keeps retrying would never be
    // replaced by polling.
    if (this.pauseTimer !== null || this.pollingTimer !== null) return
    this.pauseTimer = setTimeout(() => {
      this.pauseTimer = null
      console.warn('[Realtime] Socket still down; polling the drive instead.')
      this.setPollingFallback(true)
    }, this.timing.graceMs)
  }

  private hasSession(): boolean {
    return !!this.deps.session().token
  }

  setPollingFallback(on: boolean): void {
    if (on) this.startPolling()
    else this.stopPolling()
  }

  startPolling(): void {
    if (this.pollingTimer !== null || !this.hasSession()) return
    this.pollingTimer = setInterval(() => {
      if (!this.hasSession()) {
        this.stopPolling()
        return
      }
      this.triggerDebouncedDriveRefresh()
    }, this.timing.pollingMs)
  }

  stopPolling(): void {
    if (this.pollingTimer !== null) clearInterval(this.pollingTimer)
    this.pollingTimer = null
  }

  triggerDebouncedDriveRefresh(): void {
    if (this.refreshDebounceTimer !== null) clearTimeout(this.refreshDebounceTimer)
    this.refreshDebounceTimer = setTimeout(() => {
      this.refreshDebounceTimer = null
      const failed = (error: unknown) => console.error('[Realtime] Failed executing debounced refresh:', error)
      try {
        settle(this.deps.refreshDrive(), failed)
        settle(this.deps.fetchUser(), failed)
      } catch (error) {
        failed(error)
      }
    }, this.timing.debounceMs)
  }

  handleEvent(name: RealtimeEvent, payload: unknown): void {
    const data = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {}
    if (name === 'DriveEntryUpdated' && typeof data.hash === 'string' && data.hash) {
      this.deps.clearThumbnailFailure(data.hash)
      if (data.has_thumbnail && typeof data.thumbnail_url === 'string' && data.thumbnail_url) {
        this.deps.overrideThumbnail(data.hash, data.thumbnail_url)
      }
    }
    if (DRIVE_EVENTS.includes(name)) {
      this.triggerDebouncedDriveRefresh()
      if (this.deps.dispatchToSync) {
        try {
          this.deps.dispatchToSync(name, payload)
        } catch (error) {
          console.error('[Realtime] Could not dispatch event to sync store:', error)
        }
      }
      return
    }
    if (name === 'UploadRequestFulfilled') {
      this.triggerDebouncedDriveRefresh()
    } else if (name === 'UserUpdated') {
      settle(this.deps.fetchUser(), () => {})
    } else if (name === 'DeviceRevoked') {
      this.handleRevocation(payload)
    }
  }

  private handleRevocation(payload: unknown): void {
    const revoked = revocationOf(payload)
    const session = this.deps.session()
    if (targetsSession(revoked, session)) {
      console.warn('[Realtime] This device session was revoked by server, logging out...', revoked)
      this.deps.logout()
    } else {
      console.info('[Realtime] DeviceRevoked event ignored (not targeted at this session/device).', {
        revoked,
        current: { tokenId: tokenIdOf(session.token), deviceId: session.deviceId },
      })
    }
  }

  private clearPauseTimer(): void {
    if (this.pauseTimer !== null) clearTimeout(this.pauseTimer)
    this.pauseTimer = null
  }

  teardownSocket(): void {
    this.stopPolling()
    this.clearPauseTimer()
    if (this.refreshDebounceTimer !== null) clearTimeout(this.refreshDebounceTimer)
    this.refreshDebounceTimer = null
    const socket = this.echo
    this.echo = null
    if (socket) {
      try {
        socket.disconnect()
      } catch (error) {
        console.error('[Realtime] Failed to disconnect cleanly:', error)
      }
    }
    this.isConnected.value = false
  }
}

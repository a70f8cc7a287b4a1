// The realtime channel's rules that need no socket: which events the user's
// channel carries, how the service's broadcast settings become channel
// options, and whether a revocation is meant for this session.

import type { BroadcastSettings } from './session'

export const SOCKET_DOWN_GRACE_MS = 10_000
export const POLLING_INTERVAL_MS = 20_000
export const REFRESH_DEBOUNCE_MS = 350

export const REALTIME_EVENTS = [
  'DriveEntryCreated',
  'DriveEntryUpdated',
  'DriveEntryDeleted',
  'DriveEntryRestored',
  'DriveEntryForceDeleted',
  'DriveEntryBlocked',
  'UserUpdated',
  'DeviceRevoked',
  'UploadRequestFulfilled',
] as const

export type RealtimeEvent = (typeof REALTIME_EVENTS)[number]

/** The events that change the drive: each refreshes it and reaches the sync engine. */
export const DRIVE_EVENTS: readonly RealtimeEvent[] = REALTIME_EVENTS.filter((e) => e.startsWith('DriveEntry'))

const EVENT_NAMESPACE = 'App.Events'

/** The name an event carries on the wire: "App\Events\DriveEntryCreated". */
export function wireEventName(name: string): string {
  return `${EVENT_NAMESPACE}.${name}`.replace(/\./g, '\\')
}

/** The channel name the service knows; the channel client adds "private-" itself. */
export const userChannelName = (userId: number | string) => `user.${userId}`

export type ChannelAuthorizer = (
  params: { socketId: string; channelName: string },
  callback: (error: Error | null, data: { auth: string; channel_data?: string } | null) => void,
) => void

export interface ChannelOptions {
  /** The protocol flavour of the driver; all three speak the same channel protocol. */
  broadcaster: 'pusher' | 'reverb' | 'ably'
  key: string
  cluster: string
  forceTLS: boolean
  enabledTransports: Array<'ws' | 'wss'>
  disableStats: true
  wsHost?: string
  wsPort?: number
  wssPort?: number
  channelAuthorization: { customHandler: ChannelAuthorizer }
}

interface DriverBlock {
  app_key?: unknown
  host?: unknown
  port?: unknown
  scheme?: unknown
  cluster?: unknown
}

function blockOf(settings: BroadcastSettings): { broadcaster: ChannelOptions['broadcaster']; block: DriverBlock } {
  const broadcaster = settings.driver === 'pusher' ? 'pusher' : settings.driver === 'ably' ? 'ably' : 'reverb'
  const raw = settings[broadcaster]
  return { broadcaster, block: raw && typeof raw === 'object' && !Array.isArray(raw) ? (raw as DriverBlock) : {} }
}

/** The channel client's options, or null when the driver's block has no app key (no socket then). */
export function buildChannelOptions(settings: BroadcastSettings, authorizer: ChannelAuthorizer): ChannelOptions | null {
  const { broadcaster, block } = blockOf(settings)
  const key = typeof block.app_key === 'string' ? block.app_key : ''
  if (!key) return null
  const tls = (typeof block.scheme === 'string' ? block.scheme : 'https') !== 'http'
  const port = typeof block.port === 'number' && Number.isFinite(block.port) ? block.port : tls ? 443 : 80
  const options: ChannelOptions = {
    broadcaster,
    key,
    // The channel client insists on a cluster; only a pusher block names one.
    cluster: '',
    forceTLS: tls,
    enabledTransports: ['ws', 'wss'],
    disableStats: true,
    channelAuthorization: { customHandler: authorizer },
  }
  const host = typeof block.host === 'string' && block.host ? block.host : ''
  if (broadcaster === 'pusher' && typeof block.cluster === 'string' && block.cluster) options.cluster = block.cluster
  if (broadcaster !== 'pusher' || host) {
    if (host) options.wsHost = host
    options.wsPort = port
    options.wssPort = port
  }
  return options
}

export interface Revocation {
  tokenId: number | null
  deviceId: string | null
}

/** The ids a "DeviceRevoked" payload names. */
export function revocationOf(payload: unknown): Revocation {
  const p = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : {}
  const tokenId = p.token_id === undefined || p.token_id === null || p.token_id === '' ? NaN : Number(p.token_id)
  const deviceId = p.device_id === undefined || p.device_id === null ? null : String(p.device_id)
  return { tokenId: Number.isFinite(tokenId) ? tokenId : null, deviceId: deviceId || null }
}

/** The id part of an access token ("id|secret"); null for a token of another form. */
export function tokenIdOf(token: string | null): number | null {
  if (!token) return null
  const bar = token.indexOf('|')
  if (bar <= 0) return null
  const head = token.slice(0, bar)
  return /^\d+$/.test(head) ? Number(head) : null
}

/**
 * Whether a revocation ends this session: by token id when both are known,
 * else by device id when both are known, else not.
 */
export function targetsSession(revoked: Revocation, session: { token: string | null; deviceId: string | null }): boolean {
  const current = tokenIdOf(session.token)
  if (revoked.tokenId !== null && current !== null) return revoked.tokenId === current
  if (revoked.deviceId !== null && session.deviceId) return revoked.deviceId === session.deviceId
  return false
}

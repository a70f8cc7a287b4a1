import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest'
import { buildChannelOptions, targetsSession, wireEventName } from '../lib/realtime'
import type { BroadcastSettings } from '../lib/session'
import { RealtimeClient, type ChannelSocket, type RealtimeDeps } from './realtimeClient'

// A channel client that the test drives: it records what the realtime client
// subscribed to and lets the test deliver events and connection states.
class FakeSocket implements ChannelSocket {
  handlers = new Map<string, (data: unknown) => void>()
  stateHandler: ((s: { previous: string; current: string }) => void) | null = null
  channels: string[] = []
  disconnected = false
  constructor(readonly options: unknown) {}
  subscribe(channel: string) {
    this.channels.push(channel)
    return { bind: (event: string, fn: (data: unknown) => void) => void this.handlers.set(event, fn) }
  }
  connection = { bind: (_e: 'state_change', fn: (s: { previous: string; current: string }) => void) => void (this.stateHandler = fn) }
  disconnect() {
    this.disconnected = true
  }
  emit(name: string, data: unknown = {}) {
    this.handlers.get(wireEventName(name))!(data)
  }
  state(current: string) {
    this.stateHandler!({ previous: '', current })
  }
}

const broadcast = (port = 8787, key = 'k'): BroadcastSettings => ({
  enabled: true,
  driver: 'reverb',
  reverb: { app_key: key, host: '127.0.0.1', port, scheme: 'http' },
})

let sockets: FakeSocket[]
let deps: Record<keyof RealtimeDeps, Mock>
let session: { token: string | null; deviceId: string | null }
let client: RealtimeClient

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'info').mockImplementation(() => {})
  sockets = []
  session = { token: '41|secret', deviceId: 'device-a' }
  deps = {
    createSocket: vi.fn((o) => {
      const s = new FakeSocket(o)
      sockets.push(s)
      return s
    }),
    authorize: vi.fn(async () => ({ auth: 'k:sig' })),
    refreshDrive: vi.fn(async () => {}),
    fetchUser: vi.fn(async () => {}),
    logout: vi.fn(),
    dispatchToSync: vi.fn(),
    clearThumbnailFailure: vi.fn(),
    overrideThumbnail: vi.fn(),
    session: vi.fn(() => session),
  }
  client = new RealtimeClient(deps as unknown as RealtimeDeps)
})

afterEach(() => {
  client.disconnect()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const user = { id: 7 }

describe('channel options', () => {
  const noAuth = () => {}
  it.each([
    ['reverb over plain ws', { driver: 'reverb', reverb: { app_key: 'a', host: 'h', port: 6001, scheme: 'http' } }, { forceTLS: false, wsHost: 'h', wsPort: 6001, wssPort: 6001, cluster: '' }],
    ['default port with TLS', { driver: 'ably', ably: { app_key: 'a', host: 'h' } }, { broadcaster: 'ably', forceTLS: true, wsPort: 443, wssPort: 443 }],
    ['default port without TLS', { driver: 'reverb', reverb: { app_key: 'a', scheme: 'http' } }, { forceTLS: false, wsPort: 80 }],
    ['an unknown driver reads the reverb block', { driver: 'socketio', reverb: { app_key: 'r', host: 'h' } }, { broadcaster: 'reverb', key: 'r' }],
  ])('%s', (_name, settings, expected) => {
    const o = buildChannelOptions({ enabled: true, ...settings }, noAuth)
    expect(o).toMatchObject({ enabledTransports: ['ws', 'wss'], disableStats: true, ...expected })
  })

  it('a pusher block with a cluster and no host connects by cluster', () => {
    const o = buildChannelOptions({ enabled: true, driver: 'pusher', pusher: { app_key: 'a', cluster: 'eu' } }, noAuth)
    expect(o).toMatchObject({ broadcaster: 'pusher', cluster: 'eu' })
    expect(o).not.toHaveProperty('wsHost')
    expect(o).not.toHaveProperty('wsPort')
  })

  it('gives no options without an app key', () => {
    expect(buildChannelOptions({ enabled: true, driver: 'pusher', pusher: { cluster: 'eu' } }, noAuth)).toBeNull()
  })
})

describe('connecting', () => {
  it('subscribes to the private user channel and hands the auth answer over', async () => {
    client.connect(user, broadcast())
    expect(sockets).toHaveLength(1)
    expect(sockets[0].channels).toEqual(['private-user.7'])
    const authorizer = (sockets[0].options as { channelAuthorization: { customHandler: Function } }).channelAuthorization.customHandler
    const done = vi.fn()
    authorizer({ socketId: '1.2', channelName: 'private-user.7' }, done)
    await vi.waitFor(() => expect(done).toHaveBeenCalledWith(null, { auth: 'k:sig' }))
    expect(deps.authorize).toHaveBeenCalledWith('1.2', 'private-user.7')

    deps.authorize.mockRejectedValueOnce(new Error('403'))
    const failed = vi.fn()
    authorizer({ socketId: '1.2', channelName: 'private-user.7' }, failed)
    await vi.waitFor(() => expect(failed).toHaveBeenCalledWith(expect.any(Error), null))
  })

  it('keeps the socket for the same user and settings; a changed port or key reconnects', () => {
    client.connect(user, broadcast())
    client.connect(user, broadcast())
    expect(sockets).toHaveLength(1)
    client.connect(user, broadcast(9000))
    expect(sockets).toHaveLength(2)
    expect(sockets[0].disconnected).toBe(true)
    client.connect(user, broadcast(9000, 'other'))
    expect(sockets).toHaveLength(3)
  })

  it('with broadcasting disabled it polls every 20 s from the first connect, without a socket', async () => {
    client.connect(user, { enabled: false })
    expect(sockets).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(20_000 + 350)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(40_000)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(3)
    expect(deps.fetchUser).toHaveBeenCalledTimes(3)
  })

  it('polls when the driver block has no key or the channel client throws', async () => {
    client.connect(user, { enabled: true, driver: 'reverb', reverb: { host: 'h' } })
    deps.createSocket.mockImplementationOnce(() => {
      throw new Error('no WebSocket')
    })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const other = new RealtimeClient(deps as unknown as RealtimeDeps)
    other.connect(user, broadcast())
    await vi.advanceTimersByTimeAsync(20_350)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(2)
    other.disconnect()
  })
})

describe('connection state', () => {
  it('a socket that drops and comes back within 10 s never polls', async () => {
    client.connect(user, broadcast())
    sockets[0].state('connected')
    sockets[0].state('connecting')
    await vi.advanceTimersByTimeAsync(9_000)
    sockets[0].state('connected')
    await vi.advanceTimersByTimeAsync(120_000)
    expect(deps.refreshDrive).not.toHaveBeenCalled()
    expect(client.isConnected.value).toBe(true)
  })

  it('one that stays down polls from 10 s on, however often it changes state, and stops when connected', async () => {
    client.connect(user, broadcast())
    sockets[0].state('connected')
    sockets[0].state('connecting')
    // A retrying client moves between states more often than the grace period.
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(3_000)
      sockets[0].state(i % 2 ? 'connecting' : 'unavailable')
    }
    expect(client.pollingTimer).not.toBeNull()
    await vi.advanceTimersByTimeAsync(20_000 + 350)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(1)
    sockets[0].state('connected')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(1)
  })
})

describe('events', () => {
  beforeEach(() => {
    client.connect(user, broadcast())
    sockets[0].state('connected')
  })

  it('a burst of ten drive events refreshes once, and each reaches the sync store', async () => {
    for (let i = 0; i < 10; i++) {
      sockets[0].emit(i % 2 ? 'DriveEntryCreated' : 'DriveEntryDeleted', { id: i })
      await vi.advanceTimersByTimeAsync(30)
    }
    await vi.advanceTimersByTimeAsync(350)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(1)
    expect(deps.fetchUser).toHaveBeenCalledTimes(1)
    expect(deps.dispatchToSync).toHaveBeenCalledTimes(10)
    expect(deps.dispatchToSync).toHaveBeenLastCalledWith('DriveEntryCreated', { id: 9 })
  })

  it('an updated entry refreshes its thumbnail; a user update fetches only the user', async () => {
    sockets[0].emit('DriveEntryUpdated', { hash: 'h1', has_thumbnail: true, thumbnail_url: 'https://cdn/t.png' })
    sockets[0].emit('DriveEntryUpdated', { hash: 'h2' })
    expect(deps.clearThumbnailFailure.mock.calls).toEqual([['h1'], ['h2']])
    expect(deps.overrideThumbnail.mock.calls).toEqual([['h1', 'https://cdn/t.png']])
    sockets[0].emit('UserUpdated')
    await vi.advanceTimersByTimeAsync(350)
    expect(deps.fetchUser).toHaveBeenCalledTimes(2)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(1)
  })

  it('a failing sync store does not stop the refresh', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    deps.dispatchToSync.mockImplementation(() => {
      throw new Error('sync down')
    })
    sockets[0].emit('DriveEntryRestored')
    await vi.advanceTimersByTimeAsync(350)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(1)
  })

  it('a window without a sync engine only refreshes', async () => {
    const tray = new RealtimeClient({ ...deps, dispatchToSync: undefined } as unknown as RealtimeDeps)
    tray.connect(user, broadcast())
    sockets[1].emit('UploadRequestFulfilled')
    sockets[1].emit('DriveEntryBlocked')
    await vi.advanceTimersByTimeAsync(350)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(1)
    expect(deps.dispatchToSync).not.toHaveBeenCalled()
    tray.disconnect()
  })
})

describe('revocation', () => {
  it.each([
    ['this token id', '41|secret', { token_id: 41, device_id: 'other' }, true],
    ['another token id, even on this device', '41|secret', { token_id: 42, device_id: 'device-a' }, false],
    ['a token id given as text', '41|secret', { token_id: '41' }, true],
    ['a token without "|" is matched by device', 'opaque-token', { token_id: 41, device_id: 'device-a' }, true],
    ['... and another device is not', 'opaque-token', { token_id: 41, device_id: 'device-b' }, false],
    ['no ids at all', '41|secret', {}, false],
  ])('%s', (_name, token, payload, loggedOut) => {
    session.token = token
    client.connect(user, broadcast())
    sockets[0].emit('DeviceRevoked', payload)
    expect(deps.logout).toHaveBeenCalledTimes(loggedOut ? 1 : 0)
  })

  it('without a stored device id only the token id can match', () => {
    expect(targetsSession({ tokenId: null, deviceId: 'x' }, { token: 'opaque', deviceId: null })).toBe(false)
  })
})

describe('disconnecting', () => {
  it('closes the socket and, with a session left (offline), polls', async () => {
    client.connect(user, broadcast())
    client.disconnect()
    expect(sockets[0].disconnected).toBe(true)
    expect(client.currentUserId).toBeNull()
    await vi.advanceTimersByTimeAsync(20_350)
    expect(deps.refreshDrive).toHaveBeenCalledTimes(1)
  })

  it('after sign-out nothing polls, not even a timer that was already running', async () => {
    client.connect(user, { enabled: false })
    session.token = null
    await vi.advanceTimersByTimeAsync(20_350)
    expect(client.pollingTimer).toBeNull()
    client.disconnect()
    await vi.advanceTimersByTimeAsync(120_000)
    expect(deps.refreshDrive).not.toHaveBeenCalled()
    expect(client.pollingTimer).toBeNull()
  })

  it('events of a socket that was replaced are dropped', async () => {
    client.connect(user, broadcast())
    const old = sockets[0]
    client.connect(user, broadcast(9999))
    old.emit('DriveEntryCreated')
    old.state('connecting')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(deps.refreshDrive).not.toHaveBeenCalled()
  })
})

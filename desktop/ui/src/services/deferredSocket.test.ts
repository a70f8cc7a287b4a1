import { describe, expect, it, vi } from 'vitest'
import { deferredSocket } from './deferredSocket'
import type { ChannelSocket } from './realtimeClient'

type State = { previous: string; current: string }

// The library's socket as the test sees it: what was subscribed and bound.
function librarySocket() {
  const events = new Map<string, (data: unknown) => void>()
  const states: Array<(s: State) => void> = []
  const socket = {
    channels: [] as string[],
    disconnected: false,
    subscribe(channel: string) {
      socket.channels.push(channel)
      const bound = { bind: (event: string, fn: (data: unknown) => void) => (events.set(`${channel}/${event}`, fn), bound) }
      return bound
    },
    connection: { bind: (_e: 'state_change', fn: (s: State) => void) => void states.push(fn) },
    disconnect() {
      socket.disconnected = true
    },
    emit: (channel: string, event: string, data: unknown) => events.get(`${channel}/${event}`)?.(data),
    state: (current: string) => states.forEach((fn) => fn({ previous: '', current })),
  }
  return socket
}

function loading() {
  let resolve!: (s: ChannelSocket) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<ChannelSocket>((ok, fail) => ((resolve = ok), (reject = fail)))
  return { load: vi.fn(() => promise), resolve, reject }
}

describe('a channel socket whose library is still loading', () => {
  it('hands the channels, events and state watchers taken meanwhile to the library, and later ones straight', async () => {
    const lib = librarySocket()
    const { load, resolve } = loading()
    const socket = deferredSocket(load)
    const got: unknown[] = []
    const states: string[] = []
    const early = socket.subscribe('private-user.7')
    early.bind('folder.created', (d) => got.push(['early', d]))
    socket.connection.bind('state_change', (s) => states.push(s.current))
    expect(load).toHaveBeenCalledTimes(1)

    resolve(lib as unknown as ChannelSocket)
    await Promise.resolve()
    early.bind('file.updated', (d) => got.push(['after', d]))
    socket.subscribe('private-other').bind('x', (d) => got.push(['other', d]))

    expect(lib.channels).toEqual(['private-user.7', 'private-other'])
    lib.state('connected')
    lib.emit('private-user.7', 'folder.created', 1)
    lib.emit('private-user.7', 'file.updated', 2)
    lib.emit('private-other', 'x', 3)
    expect(states).toEqual(['connected'])
    expect(got).toEqual([['early', 1], ['after', 2], ['other', 3]])
    socket.disconnect()
    expect(lib.disconnected).toBe(true)
  })

  it('closed before the library arrived: the library socket is closed at once and subscribes nothing', async () => {
    const lib = librarySocket()
    const { load, resolve } = loading()
    const socket = deferredSocket(load)
    socket.subscribe('private-user.7').bind('folder.created', () => {})
    socket.disconnect()
    resolve(lib as unknown as ChannelSocket)
    await Promise.resolve()
    expect(lib.disconnected).toBe(true)
    expect(lib.channels).toEqual([])
  })

  it('a library that does not load is a socket that went down', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const { load, reject } = loading()
    const socket = deferredSocket(load)
    const states: string[] = []
    socket.connection.bind('state_change', (s) => states.push(s.current))
    reject(new Error('offline'))
    await vi.waitFor(() => expect(states).toEqual(['failed']))
    vi.restoreAllMocks()
  })
})

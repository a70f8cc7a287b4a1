// A channel socket that can be used at once while the channel library that
// makes the real one is still loading: what is asked of it meanwhile (the
// channels, their events, the connection's state) is handed to the real
// socket when it arrives. The library is a large part of the page's script
// and no first view needs it, so it is loaded when the first channel opens.

import type { ChannelSocket } from './realtimeClient'

type EventHandler = (data: unknown) => void
type StateHandler = (states: { previous: string; current: string }) => void
type Channel = ReturnType<ChannelSocket['subscribe']>

interface PendingChannel {
  name: string
  bindings: Array<[string, EventHandler]>
  real: Channel | null
}

export function deferredSocket(load: () => Promise<ChannelSocket>): ChannelSocket {
  let real: ChannelSocket | null = null
  let closed = false
  const channels: PendingChannel[] = []
  const stateHandlers: StateHandler[] = []

  load().then(
    (socket) => {
      if (closed) {
        socket.disconnect()
        return
      }
      real = socket
      for (const pending of channels) {
        pending.real = socket.subscribe(pending.name)
        for (const [event, handler] of pending.bindings) pending.real.bind(event, handler)
      }
      for (const handler of stateHandlers) socket.connection.bind('state_change', handler)
    },
    (error: unknown) => {
      console.error('[Realtime] Could not load the channel library:', error)
      // The client treats this as a socket that is down, and polls.
      if (!closed) for (const handler of stateHandlers) handler({ previous: 'initialized', current: 'failed' })
    },
  )

  return {
    subscribe(name) {
      if (real) return real.subscribe(name)
      const pending: PendingChannel = { name, bindings: [], real: null }
      channels.push(pending)
      const channel = {
        bind(event: string, handler: EventHandler) {
          if (pending.real) pending.real.bind(event, handler)
          else pending.bindings.push([event, handler])
          return channel
        },
      }
      return channel
    },
    connection: {
      bind(_event, handler) {
        if (real) real.connection.bind('state_change', handler)
        else stateHandlers.push(handler)
        return undefined
      },
    },
    disconnect() {
      closed = true
      real?.disconnect()
    },
  }
}

// This window's realtime client, wired to the channel protocol library, the
// service client and the stores.

import { api } from '../api/client'
import { BROADCASTING_AUTH } from '../api/endpoints'
import { thumbnailCache } from '../composables/drive/thumbnails'
import { currentWindowKind } from '../core/window'
import type { ChannelOptions, RealtimeEvent } from '../lib/realtime'
import { safeStorage, STORAGE_KEYS } from '../lib/storage'
import { useAuthStore } from '../stores/auth'
import { useDriveStore } from '../stores/drive'
import { useSyncStore } from '../stores/sync'
import { deferredSocket } from './deferredSocket'
import { RealtimeClient, type ChannelSocket } from './realtimeClient'

export { RealtimeClient } from './realtimeClient'

function createSocket({ broadcaster: _flavour, key, ...options }: ChannelOptions): ChannelSocket {
  return deferredSocket(async () => {
    const { default: Pusher } = await import('pusher-js')
    return new Pusher(key, options) as unknown as ChannelSocket
  })
}

interface SyncEventSink {
  handleRealtimeEvent?: (event: { event: RealtimeEvent; data: unknown }) => unknown
}

export const realtime = new RealtimeClient({
  createSocket,
  async authorize(socketId, channelName) {
    const { data } = await api.post(BROADCASTING_AUTH, { socket_id: socketId, channel_name: channelName })
    return data
  },
  refreshDrive: () => useDriveStore().refresh(false),
  fetchUser: () => useAuthStore().fetchUser(),
  logout: () => useAuthStore().logout(),
  // One sync engine reacts to drive events: the main window's.
  dispatchToSync:
    currentWindowKind() === 'main'
      ? (event, data) => {
          const sync = useSyncStore() as SyncEventSink
          const result = sync.handleRealtimeEvent?.({ event, data })
          if (result instanceof Promise) result.catch((error) => console.error('[Realtime] Could not dispatch event to sync store:', error))
        }
      : undefined,
  clearThumbnailFailure: (hash) => thumbnailCache().clearFailed(hash),
  overrideThumbnail: (hash, url) => thumbnailCache().setOverride(hash, url),
  session: () => ({ token: safeStorage.getItem(STORAGE_KEYS.token), deviceId: safeStorage.getItem(STORAGE_KEYS.deviceId) }),
})

// This window's realtime client, wired to the channel protocol library, the
// service client and the stores.

import { api } from '../api/client'
import { BROADCASTING_AUTH } from '../api/endpoints'
import { currentWindowKind } from '../core/window'
import type { ThumbnailCache } from '../lib/drive/thumbnailCache'
import type { ChannelOptions, RealtimeEvent } from '../lib/realtime'
import { safeStorage, STORAGE_KEYS } from '../lib/storage'
import { useAuthStore } from '../stores/auth'
import { withStore } from '../stores/lazy'
import { deferredSocket } from './deferredSocket'
import { RealtimeClient, type ChannelSocket } from './realtimeClient'

export { RealtimeClient } from './realtimeClient'

function createSocket({ broadcaster: _flavour, key, ...options }: ChannelOptions): ChannelSocket {
  return deferredSocket(async () => {
    const { default: Pusher } = await import('pusher-js')
    return new Pusher(key, options) as unknown as ChannelSocket
  })
}

// The thumbnail cache belongs to the drive's views and loads with them.
function withThumbnails(act: (cache: ThumbnailCache) => void): void {
  import('../composables/drive/thumbnails')
    .then((m) => act(m.thumbnailCache()))
    .catch((error) => console.error('[Realtime] Could not update the thumbnail cache:', error))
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
  refreshDrive: () => withStore('drive', (drive) => drive.refresh(false)),
  fetchUser: () => useAuthStore().fetchUser(),
  logout: () => useAuthStore().logout(),
  // One sync engine reacts to drive events: the main window's.
  dispatchToSync:
    currentWindowKind() === 'main'
      ? (event, data) => {
          withStore('sync', (sync) => (sync as SyncEventSink).handleRealtimeEvent?.({ event, data })).catch((error) =>
            console.error('[Realtime] Could not dispatch event to sync store:', error),
          )
        }
      : undefined,
  clearThumbnailFailure: (hash) => withThumbnails((cache) => cache.clearFailed(hash)),
  overrideThumbnail: (hash, url) => withThumbnails((cache) => cache.setOverride(hash, url)),
  session: () => ({ token: safeStorage.getItem(STORAGE_KEYS.token), deviceId: safeStorage.getItem(STORAGE_KEYS.deviceId) }),
})

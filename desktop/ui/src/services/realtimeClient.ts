// The realtime channel of this window. The channel client itself comes
// with the realtime updates; until then connecting keeps only who and what
// to connect with, so sign-in and sign-out already drive it.

import type { BroadcastSettings, UserRecord } from '../lib/session'

export interface RealtimeClient {
  connect(user: UserRecord, broadcast: BroadcastSettings | null): void
  disconnect(): void
  readonly currentUserId: number | null
}

class PendingRealtimeClient implements RealtimeClient {
  currentUserId: number | null = null

  connect(user: UserRecord): void {
    this.currentUserId = user.id
  }

  disconnect(): void {
    this.currentUserId = null
  }
}

export const realtime: RealtimeClient = new PendingRealtimeClient()

// Analytics and crash reports of this window. Sending comes with the
// analytics client; until then these calls only keep their inputs, and no
// event leaves the page.

import type { UserRecord } from '../lib/session'

let project: { apiKey: string; host: string | null } | null = null
let identified: number | null = null

export function initAnalytics(apiKey: string, host: string | null): void {
  project = { apiKey, host }
}

export function identifyAnalyticsUser(user: UserRecord | null): void {
  identified = user ? user.id : null
}

export function captureError(_error: unknown, _context: Record<string, unknown>): void {
  void project
  void identified
}

export function startAnalytics(): void {}

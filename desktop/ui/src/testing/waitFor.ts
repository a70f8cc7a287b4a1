// Waiting for what a real service answers, while the page's own timers may
// be faked: the waits here run on Node's timers, which the fakes leave alone.

import { flushPromises } from '@vue/test-utils'
import { setTimeout as sleep } from 'node:timers/promises'

export async function until(check: () => boolean | Promise<boolean>, what = 'condition', ms = 8000): Promise<void> {
  const end = performance.now() + ms
  for (;;) {
    await flushPromises()
    if (await check()) return
    if (performance.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(10)
  }
}

/** Lets answers already on their way arrive. */
export async function settle(ms = 150): Promise<void> {
  await sleep(ms)
  await flushPromises()
}

/** How many requests of a method reached a path since the log was cleared; "*" in the path stands for one segment. */
export async function countRequests(service: { harness: { requests(): Promise<{ requests: Array<{ method: string; path: string }> }> } }, method: string, path: string): Promise<number> {
  const pattern = new RegExp('^' + path.split('*').map((p) => p.replace(/[.+?^${}()|[\]\\]/g, '\\$&')).join('[^/]+') + '$')
  const { requests } = await service.harness.requests()
  return requests.filter((r) => r.method === method && pattern.test(r.path.split('?')[0])).length
}

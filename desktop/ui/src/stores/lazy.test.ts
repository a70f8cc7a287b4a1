// This file imports none of the lazily loaded stores itself, so each loads
// here only when the seam loads it, as in the program.
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { installBridgeDouble } from '../testing/bridgeDouble'
import { ifInUse, loadStore, withStore } from './lazy'

beforeEach(() => {
  localStorage.clear()
  installBridgeDouble()
  setActivePinia(createPinia())
})

describe('stores loaded on first use', () => {
  it('what is asked of a store on its way runs once it lands, in the order asked', async () => {
    // The page's start: the store is in use at mount and loads after the first view.
    let firstView!: () => void
    const loaded = loadStore('sync', new Promise<void>((resolve) => (firstView = resolve)))
    const order: string[] = []
    // Periodic sync starts at mount; a refused token then signs the user out at once.
    const started = withStore('sync', (sync) => {
      order.push('start')
      return sync.engine
    })
    ifInUse('sync', () => void order.push('stop'))
    await new Promise((resolve) => setTimeout(resolve, 20))
    expect(order).toEqual([])

    firstView()
    const store = await loaded
    expect(await started).toBe(store.engine)
    expect(order).toEqual(['start', 'stop'])
    // Loaded now, a call runs at once.
    ifInUse('sync', () => void order.push('later'))
    expect(order).toEqual(['start', 'stop', 'later'])
  })

  it('a sign-out leaves alone a store this window never used, and a later use still finds it', async () => {
    const cancel = vi.fn()
    ifInUse('uploader', cancel)
    await vi.dynamicImportSettled()
    expect(cancel).not.toHaveBeenCalled()

    const queue = await withStore('uploader', (uploader) => uploader.queue)
    expect(queue).toEqual([])
    expect(cancel).not.toHaveBeenCalled()
  })
})

import { afterEach, describe, expect, it, vi } from 'vitest'

// The module's state is the page's: each case starts from a fresh copy.
async function freshModule() {
  vi.resetModules()
  return import('./firstView')
}

const settled = async (promise: Promise<unknown>) => {
  let done = false
  void promise.then(() => (done = true))
  await new Promise((resolve) => setTimeout(resolve, 20))
  return done
}

afterEach(() => vi.restoreAllMocks())

describe('afterFirstView', () => {
  it('waits for the first view and the frame that draws it', async () => {
    const frames: FrameRequestCallback[] = []
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb))
    const { afterFirstView, expectFirstView, firstViewArrived } = await freshModule()
    expectFirstView()
    const waiting = afterFirstView()
    expect(await settled(waiting)).toBe(false)

    firstViewArrived()
    expect(await settled(waiting)).toBe(false)
    expect(frames).toHaveLength(1)
    frames[0](0)
    expect(await settled(waiting)).toBe(true)
  })

  it('settles at once in a page that announced no first view', async () => {
    const { afterFirstView } = await freshModule()
    expect(await settled(afterFirstView())).toBe(true)
  })

  it('does not wait for a frame in a hidden window, nor for long on one that never comes', async () => {
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0)
    const hidden = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden')
    let page = await freshModule()
    page.expectFirstView()
    page.firstViewArrived()
    expect(await settled(page.afterFirstView())).toBe(true)

    hidden.mockReturnValue('visible')
    page = await freshModule()
    page.expectFirstView()
    page.firstViewArrived()
    const waiting = page.afterFirstView()
    expect(await settled(waiting)).toBe(false)
    await new Promise((resolve) => setTimeout(resolve, 260))
    expect(await settled(waiting)).toBe(true)
  })
})

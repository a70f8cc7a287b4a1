import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { NOT_IN_SHELL, announceDrawn, decodeBase64, invoke, invokeBytes, invokeFacility, isDesktopShell, listen } from './bridge'

type Reply = (message: unknown) => Promise<unknown>

function installShell(reply: Reply) {
  const postMessage = vi.fn(reply)
  window.webkit = { messageHandlers: { bridge: { postMessage } } }
  return postMessage
}

const hub = () => window.__KORVANTIS_EVENTS__!

afterEach(() => {
  delete window.webkit
  vi.restoreAllMocks()
})

describe('invoke', () => {
  it('posts the command with its arguments and resolves with the answer', async () => {
    const post = installShell(async () => ({ visible: true }))
    await expect(invoke('show_main_window', { focus: true })).resolves.toEqual({ visible: true })
    await invoke('get_app_info')
    expect(post.mock.calls).toEqual([
      [{ cmd: 'show_main_window', args: { focus: true } }],
      [{ cmd: 'get_app_info', args: {} }],
    ])
  })

  it('posts facility operations in their own shape', async () => {
    const post = installShell(async () => null)
    await invokeFacility('window', 'start_dragging', { label: 'tray' })
    expect(post).toHaveBeenCalledWith({ plugin: 'window', op: 'start_dragging', args: { label: 'tray' } })
  })

  it.each([
    ['an Error', new Error('Command nope not found')],
    ['a string', 'Command nope not found'],
    ['an error-like object', { message: 'Command nope not found' }],
  ])('rejects with the core error text when WebKit rejects with %s', async (_kind, reason) => {
    installShell(() => Promise.reject(reason))
    await expect(invoke('nope')).rejects.toBe('Command nope not found')
  })

  it('rejects with a text outside the desktop shell', async () => {
    expect(isDesktopShell()).toBe(false)
    await expect(invoke('show_main_window')).rejects.toBe(NOT_IN_SHELL)
    installShell(async () => null)
    expect(isDesktopShell()).toBe(true)
  })
})

describe('byte answers', () => {
  const bytes = [0, 1, 127, 128, 200, 255]
  const base64 = btoa(String.fromCharCode(...bytes))

  it('decodes {$bytes} into a Uint8Array', async () => {
    installShell(async () => ({ $bytes: base64 }))
    const answer = await invoke<Uint8Array>('read_file_chunk', { path: '/f', offset: 0, size: 6 })
    expect(answer).toBeInstanceOf(Uint8Array)
    expect([...answer]).toEqual(bytes)
  })

  it('uses Uint8Array.fromBase64 when present and atob otherwise', () => {
    const fromBase64 = vi.fn(() => new Uint8Array([9]))
    const ctor = Uint8Array as unknown as { fromBase64?: unknown }
    const saved = ctor.fromBase64
    try {
      ctor.fromBase64 = fromBase64
      expect([...decodeBase64('CQ==')]).toEqual([9])
      expect(fromBase64).toHaveBeenCalledWith('CQ==')
      ctor.fromBase64 = undefined
      expect([...decodeBase64(base64)]).toEqual(bytes)
      expect([...decodeBase64('')]).toEqual([])
    } finally {
      ctor.fromBase64 = saved
    }
  })

  it.each([
    [{ $bytes: 'AAE=', name: 'x' }],
    [{ $bytes: 5 }],
    [['$bytes']],
    ['$bytes'],
    [null],
  ])('leaves other answers as they are: %j', async (answer) => {
    installShell(async () => answer)
    await expect(invoke('x')).resolves.toEqual(answer)
  })
})

describe('calls with file bytes on the program\'s own pages', () => {
  const big = (n: number) => new Uint8Array(n).map((_, i) => i % 251)
  type Bridge = typeof import('./bridge')
  // Each case loads the module afresh: a route that failed stays off for the page's life.
  async function onAppPage(answer: (body: Uint8Array) => Response | Promise<Response>) {
    vi.resetModules()
    vi.stubGlobal('location', { protocol: 'korvantis:' })
    const bodies: Uint8Array[] = []
    const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
      expect([url, init.method]).toEqual(['korvantis://localhost/.bridge', 'POST'])
      const body = init.body as Uint8Array
      bodies.push(body)
      return answer(body)
    })
    vi.stubGlobal('fetch', fetchMock)
    const post = installShell(async () => 'by message')
    const bridge: Bridge = await import('./bridge')
    return { bridge, bodies, post, fetchMock }
  }
  const framed = (body: Uint8Array) => {
    const length = new DataView(body.buffer, body.byteOffset).getUint32(0)
    return { message: JSON.parse(new TextDecoder().decode(body.subarray(4, 4 + length))), rest: body.subarray(4 + length) }
  }
  afterEach(() => vi.unstubAllGlobals())

  it('sends a large write as the body of one request, its argument marked', async () => {
    const { bridge, bodies, post } = await onAppPage(() => Response.json(131072))
    const data = big(128 * 1024)
    await expect(bridge.invokeFacility('fs', 'write', { rid: 7, data })).resolves.toBe(131072)
    const { message, rest } = framed(bodies[0])
    expect(message).toEqual({ plugin: 'fs', op: 'write', args: { rid: 7, data: { $body: true } } })
    expect(rest).toEqual(data)
    expect(post).not.toHaveBeenCalled()
  })

  it('sends small writes and reads by invoke as messages', async () => {
    const { bridge, bodies, post } = await onAppPage(() => Response.json(null))
    await bridge.invoke('read_file_chunk', { path: '/a', offset: 0, size: 8 << 20 })
    await bridge.invokeFacility('fs', 'write', { rid: 1, data: big(3) })
    expect(bodies).toHaveLength(0)
    expect(post.mock.calls.map(([m]) => m)).toEqual([
      { cmd: 'read_file_chunk', args: { path: '/a', offset: 0, size: 8 << 20 } },
      { plugin: 'fs', op: 'write', args: { rid: 1, data: { $bytes: 'AAEC' } } },
    ])
  })

  it('reads bytes through the route: the answer body is the bytes, and a refusal is the core\'s text', async () => {
    const range = big(300_000)
    let refuse = false
    const { bridge, bodies, post } = await onAppPage(() =>
      refuse
        ? new Response('Failed to open file: No such file or directory (os error 2)', { status: 422 })
        : new Response(range, { headers: { 'content-type': 'application/octet-stream' } }),
    )
    const got = await bridge.invokeBytes('read_file_chunk', { path: '/a', offset: 5, size: range.length })
    expect(got).toBeInstanceOf(Uint8Array)
    expect(got).toEqual(range)
    expect(framed(bodies[0])).toEqual({ message: { cmd: 'read_file_chunk', args: { path: '/a', offset: 5, size: range.length } }, rest: new Uint8Array() })
    refuse = true
    await expect(bridge.invokeBytes('read_file_chunk', { path: '/b', offset: 0, size: 1 })).rejects.toBe(
      'Failed to open file: No such file or directory (os error 2)',
    )
    expect(post).not.toHaveBeenCalled()
  })

  it('reads bytes by message where the page is not one of the program\'s own', async () => {
    vi.stubGlobal('location', { protocol: 'about:' })
    const fetchMock = vi.fn()
    vi.stubGlobal('fetch', fetchMock)
    installShell(async () => ({ $bytes: 'AAEC' }))
    await expect(invokeBytes('read_file_chunk', { path: '/a', offset: 0, size: 3 })).resolves.toEqual(new Uint8Array([0, 1, 2]))
    expect(fetchMock).not.toHaveBeenCalled()
  })

  it('rejects with the core\'s text when the call is refused', async () => {
    const { bridge } = await onAppPage(() => new Response('Failed to write file: No space left on device', { status: 422 }))
    await expect(bridge.invokeFacility('fs', 'write', { rid: 2, data: big(1 << 20) })).rejects.toBe(
      'Failed to write file: No space left on device',
    )
  })

  it.each([
    ['the request fails', () => Promise.reject(new TypeError('Load failed'))],
    ['the shell does not serve the route', () => new Response('<html>', { status: 404 })],
  ])('falls back to the message when %s, and keeps to it', async (_case, answer) => {
    const { bridge, post, fetchMock } = await onAppPage(answer)
    const data = big(70_000)
    await expect(bridge.invokeFacility('fs', 'write_file', { path: '/b', data })).resolves.toBe('by message')
    await bridge.invokeFacility('fs', 'write_file', { path: '/b', data })
    expect(fetchMock).toHaveBeenCalledTimes(1)
    expect(post).toHaveBeenCalledTimes(2)
    expect(post.mock.calls[0][0]).toEqual({ plugin: 'fs', op: 'write_file', args: { path: '/b', data: { $bytes: bridge.encodeBase64(data) } } })
  })
})

describe('events', () => {
  it('delivers core events to listeners until they stop listening', () => {
    const seen: unknown[] = []
    const stop = listen('auth-state-changed', (payload) => seen.push(payload))
    const other = vi.fn()
    const stopOther = listen('tray-shown', other)
    hub().emit('auth-state-changed', { authenticated: true })
    hub().emit('auth-state-changed')
    stop()
    hub().emit('auth-state-changed', { authenticated: false })
    expect(seen).toEqual([{ authenticated: true }, null])
    expect(other).not.toHaveBeenCalled()
    stopOther()
  })

  it('keeps delivering when one listener throws', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const after = vi.fn()
    const stops = [
      listen('menu-sync-now', () => {
        throw new Error('boom')
      }),
      listen('menu-sync-now', after),
    ]
    hub().emit('menu-sync-now', 1)
    expect(after).toHaveBeenCalledWith(1, 'menu-sync-now')
    stops.forEach((stop) => stop())
  })
})

describe('a hub the shell defined before the module loaded', () => {
  beforeEach(() => {
    vi.resetModules()
  })

  it('keeps receiving events, and its listen form works on the new hub', async () => {
    const shellSide = vi.fn()
    // As the shell's document-start script leaves it: a plain, replaceable property.
    Object.defineProperty(window, '__KORVANTIS_EVENTS__', {
      configurable: true,
      writable: true,
      value: { emit: shellSide },
    })
    const fresh = await import('./bridge')
    const viaListen = vi.fn()
    const stop = window.__KORVANTIS_EVENTS__!.listen!('tray-shown', viaListen)
    const viaModule = vi.fn()
    fresh.listen('tray-shown', viaModule)
    window.__KORVANTIS_EVENTS__!.emit('tray-shown', { n: 1 })
    stop()
    window.__KORVANTIS_EVENTS__!.emit('tray-shown', { n: 2 })
    expect(shellSide.mock.calls).toEqual([
      ['tray-shown', { n: 1 }],
      ['tray-shown', { n: 2 }],
    ])
    expect(viaListen.mock.calls).toEqual([[{ event: 'tray-shown', payload: { n: 1 } }]])
    expect(viaModule).toHaveBeenCalledTimes(2)
  })

  it('are delivered to the first listener of their name', async () => {
    Object.defineProperty(window, '__KORVANTIS_EVENTS__', {
      configurable: true,
      writable: true,
      value: { emit() {}, queue: [['tray-shown', 1], ['menu-open-url', 'https://a.test'], ['tray-shown', 2]] },
    })
    const fresh = await import('./bridge')
    const shown = vi.fn()
    fresh.listen('tray-shown', shown)
    expect(shown.mock.calls).toEqual([
      [1, 'tray-shown'],
      [2, 'tray-shown'],
    ])
    expect(window.__KORVANTIS_EVENTS__!.queue).toEqual([['menu-open-url', 'https://a.test']])
  })
})

describe('announceDrawn', () => {
  it('tells the shell once, after the second frame from now', () => {
    const frames: FrameRequestCallback[] = []
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((fn) => frames.push(fn))
    const postMessage = vi.fn()
    window.webkit = { messageHandlers: { drawn: { postMessage } } }
    announceDrawn()
    frames.shift()!(0)
    expect(postMessage).not.toHaveBeenCalled()
    frames.shift()!(16)
    expect(postMessage.mock.calls).toEqual([[null]])
    expect(frames).toEqual([])
  })

  it('asks for no frame outside the shell', () => {
    const request = vi.spyOn(window, 'requestAnimationFrame')
    announceDrawn()
    expect(request).not.toHaveBeenCalled()
  })
})

describe('the names the page listens to', () => {
  beforeEach(() => {
    vi.resetModules()
  })

  it('reach the shell as one message per turn, before any call made after them, with the shell hub\'s own', async () => {
    Object.defineProperty(window, '__KORVANTIS_EVENTS__', {
      configurable: true,
      writable: true,
      value: { emit() {}, heard: () => ['tray-shown'] },
    })
    const fresh = await import('./bridge')
    const post = installShell(async () => null)
    const turn = () => new Promise((resolve) => setTimeout(resolve, 0))
    const stopA = fresh.listen('a', () => {})
    const stopA2 = fresh.listen('a', () => {})
    fresh.listen('b', () => {})
    await fresh.invoke('x')
    await turn()
    stopA()
    await turn()
    stopA2()
    await turn()
    fresh.listen('c', () => {})
    await turn()
    expect(post.mock.calls).toEqual([
      [{ listening: ['tray-shown', 'a', 'b'] }],
      [{ cmd: 'x', args: {} }],
      // one listener of "a" stopping while another hears it changes nothing
      [{ listening: ['tray-shown', 'b'] }],
      [{ listening: ['tray-shown', 'b', 'c'] }],
    ])
  })
})

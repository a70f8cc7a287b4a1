import { AxiosError, AxiosHeaders } from 'axios'
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest'
import { scrubAnalyticsEvent } from '../lib/analyticsScrub'
import { scrubAxiosError } from '../lib/scrub'
import { STORAGE_KEYS } from '../lib/storage'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'
import { configFor, useConfig } from '../testing/service'
import { createAnalytics, reportTime, type AnalyticsClient, type ClientLoader } from './analytics'

// A client that records its calls and reports itself loaded at once.
function fakeClient() {
  const calls: Array<[string, ...unknown[]]> = []
  let config: Record<string, unknown> = {}
  const client: AnalyticsClient & { calls: typeof calls; config: () => Record<string, unknown> } = {
    calls,
    config: () => config,
    init(token, c) {
      config = c
      calls.push(['init', token, c.api_host])
      ;(c.loaded as () => void)()
    },
    register: (p) => void calls.push(['register', p]),
    capture: (e, p, o) => void calls.push(['capture', e, p, o]),
    captureException: (e, p) => void calls.push(['captureException', e, p]),
    identify: (id, p) => void calls.push(['identify', id, p]),
    reset: () => void calls.push(['reset']),
  }
  return client
}

let bridge: BridgeDouble
let client: ReturnType<typeof fakeClient>
let load: Mock<ClientLoader>

beforeEach(() => {
  localStorage.clear()
  useConfig(configFor('http://127.0.0.1:9', { appVersion: '1.4.1', analytics: { apiKey: 'tkn_default', host: 'http://127.0.0.1:9/ingest' } }))
  bridge = installBridgeDouble()
  client = fakeClient()
  load = vi.fn<ClientLoader>(async () => client)
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  bridge.uninstall()
  vi.restoreAllMocks()
})

const named = (name: string) => client.calls.filter((c) => c[0] === name)

describe('starting', () => {
  it.each([
    ['the argument first', { posthog_api_key: 'tkn_cached' }, 'tkn_arg', 'tkn_arg'],
    ['then the cached client settings', { posthog_api_key: 'tkn_cached' }, undefined, 'tkn_cached'],
    ['then the configured default', {}, undefined, 'tkn_default'],
  ])('takes the token from %s', async (_name, cached, argument, used) => {
    localStorage.setItem(STORAGE_KEYS.clientSettings, JSON.stringify(cached))
    const a = createAnalytics(load)
    a.initAnalytics(argument)
    a.initAnalytics('tkn_later')
    await a.startAnalytics()
    expect(named('init')).toEqual([['init', used, 'http://127.0.0.1:9/ingest']])
    expect(named('register')[0][1]).toMatchObject({ client: 'desktop', app_version: '1.4.1', device_model: expect.stringContaining('Korvantis Desktop') })
    expect(named('capture').map((c) => c[1])).toEqual(['app_opened'])
    expect(named('capture')[0][2]).toMatchObject({ screen_name: 'DesktopRoot', client: 'desktop', device_id: expect.any(String) })
  })

  it('without an ingestion host loads no client, sends nothing and leaves the crash report for later', async () => {
    useConfig(configFor('http://127.0.0.1:9', { analytics: { apiKey: 'tkn_default', host: '' } }))
    const a = createAnalytics(load)
    await a.startAnalytics()
    a.captureError(new Error('x'))
    expect(load).not.toHaveBeenCalled()
    expect(bridge.names()).not.toContain('check_and_clear_panic_report')
  })

  it('a client that fails to load leaves analytics off without disturbing the caller', async () => {
    load.mockRejectedValueOnce(new Error('chunk missing'))
    const a = createAnalytics(load)
    await expect(a.startAnalytics()).resolves.toBeUndefined()
    expect(a.isInitialised()).toBe(false)
  })
})

describe('events', () => {
  it('identifies a user by the id as text and resets at sign-out', async () => {
    const a = createAnalytics(load)
    a.initAnalytics()
    a.identifyAnalyticsUser({ id: 12, email: 'ada@example.test', name: 'Ada' })
    a.identifyAnalyticsUser(null)
    await a.forwardPanicReport()
    expect(client.calls.filter((c) => c[0] === 'identify' || c[0] === 'reset')).toEqual([
      ['identify', '12', { email: 'ada@example.test', name: 'Ada', client: 'desktop', platform: expect.any(String) }],
      ['reset'],
    ])
  })

  it.each([
    ['an error as it is', new TypeError('bad'), 'bad'],
    ['a text as an error with that message', 'went wrong', 'went wrong'],
    ['anything else as its JSON text', { code: 7 }, '{"code":7}'],
  ])('sends %s', async (_name, error, message) => {
    const a = createAnalytics(load)
    a.initAnalytics()
    a.captureError(error, { context: 'unhandledrejection' })
    await a.forwardPanicReport()
    const [, sent, props] = named('captureException')[0] as [string, Error, Record<string, unknown>]
    expect(sent).toBeInstanceOf(Error)
    expect(sent.message).toBe(message)
    expect(props).toMatchObject({ screen: 'DesktopRoot', client: 'desktop', context: 'unhandledrejection' })
  })

  it('sends the crash report of the previous run once, at the time it happened', async () => {
    const report = JSON.stringify({ location: 'desktop/lib/run.cpp:63', payload: 'index out of range', timestamp: 1_714_557_600, type: 'desktop_native_panic' })
    let left: string | null = report
    bridge.answers.check_and_clear_panic_report = () => {
      const text = left
      left = null
      return text
    }
    const first = createAnalytics(load)
    const second = createAnalytics(load)
    await first.startAnalytics()
    await second.startAnalytics()
    const crashes = named('capture').filter((c) => c[1] === '$exception')
    expect(crashes).toHaveLength(1)
    expect(crashes[0][2]).toMatchObject({ $exception_message: 'index out of range', $exception_location: 'desktop/lib/run.cpp:63', $exception_type: 'DesktopNativePanic' })
    expect((crashes[0][3] as { timestamp: Date }).timestamp.toISOString()).toBe('2024-05-01T10:00:00.000Z')
    expect(crashes[0][3]).toMatchObject({ send_instantly: true })
  })

  it('a window whose client keeps events back leaves the report to one that sends it', async () => {
    let left: string | null = JSON.stringify({ payload: 'boom', timestamp: 1_714_557_600 })
    bridge.answers.check_and_clear_panic_report = () => [left, (left = null)][0]
    const holding = { ...fakeClient(), is_capturing: () => false }
    await createAnalytics(async () => holding).startAnalytics()
    expect(bridge.names()).not.toContain('check_and_clear_panic_report')
    await createAnalytics(load).startAnalytics()
    expect(named('capture').filter((c) => c[1] === '$exception')).toHaveLength(1)
    expect(holding.calls.filter((c) => c[1] === '$exception')).toEqual([])
  })

  it('the real client sends the report from a page driven by automation', async () => {
    // A driven view says so in navigator.webdriver; the client would take it for a bot.
    Object.defineProperty(navigator, 'webdriver', { value: true, configurable: true })
    const sent: string[] = []
    vi.stubGlobal('fetch', vi.fn(async (url: string) => {
      sent.push(String(url))
      return new Response('{"status":1}', { status: 200, headers: { 'Content-Type': 'application/json' } })
    }))
    bridge.answers.check_and_clear_panic_report = () => JSON.stringify({ payload: 'boom', timestamp: 1_714_557_600 })
    const results: unknown[] = []
    const a = createAnalytics(async () => {
      const { default: real } = await import('posthog-js/dist/module.full.no-external')
      const capture = real.capture.bind(real)
      real.capture = ((...args: Parameters<typeof capture>) => {
        const result = capture(...args)
        if (args[0] === '$exception') results.push(result)
        return result
      }) as typeof capture
      return real as unknown as AnalyticsClient
    })
    try {
      await a.startAnalytics()
      expect(results).toHaveLength(1)
      expect(results[0]).toMatchObject({ event: '$exception' })
      await vi.waitFor(() => expect(sent.some((u) => u.startsWith('http://127.0.0.1:9/ingest/e/'))).toBe(true))
    } finally {
      delete (navigator as { webdriver?: boolean }).webdriver
      vi.unstubAllGlobals()
    }
    // The real client's bundle is large to load.
  }, 90_000)

  it.each([
    ['seconds', 1_714_557_600, '2024-05-01T10:00:00.000Z'],
    ['seconds as text', '1714557600', '2024-05-01T10:00:00.000Z'],
    ['zero', 0, null],
    ['nothing', undefined, null],
  ])('reads a report time given as %s', (_name, value, iso) => {
    expect(reportTime(value)?.toISOString() ?? null).toBe(iso)
  })

  it('a malformed report is dropped quietly', async () => {
    bridge.answers.check_and_clear_panic_report = () => '{not json'
    const a = createAnalytics(load)
    await a.startAnalytics()
    expect(named('capture').filter((c) => c[1] === '$exception')).toEqual([])
  })
})

describe('no secret leaves in an event', () => {
  it('a failed request captured as an error carries no token, header, password or cookie', () => {
    const token = '41|s3cr3tT0kenValue'
    const config = {
      headers: new AxiosHeaders({ Authorization: `Bearer ${token}`, 'X-QX-Signature': 'abc', Cookie: 'sid=1' }),
      data: JSON.stringify({ email: 'a@b.c', password: 'hunter22', pin: '1234' }),
      url: '/api/client/v1/login',
    }
    const error = new AxiosError('Request failed', 'ERR_BAD_REQUEST', config as never)
    scrubAxiosError(error)
    // What an analytics client might put into an event from that error and the page.
    const event = {
      event: '$exception',
      properties: {
        token: 'tkn_project',
        $exception_message: `${error.message} for Bearer ${token}`,
        request: JSON.parse(JSON.stringify(error.config)),
        nested: { vault_pin: '9999', set_password: 'x', note: `token=${token}` },
      },
    }
    const at = new Date('2024-05-01T10:00:00Z')
    const scrubbed = scrubAnalyticsEvent({ ...event, timestamp: at }, [token])
    expect(scrubbed.timestamp).toBe(at)
    const text = JSON.stringify(scrubbed)
    for (const secret of [token, 's3cr3tT0kenValue', 'hunter22', '1234', '9999', 'sid=1', 'abc']) expect(text).not.toContain(secret)
    expect(text).toContain('tkn_project')
    expect(text).toContain('Request failed')
  })
})

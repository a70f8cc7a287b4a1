import { AxiosHeaders, type InternalAxiosRequestConfig } from 'axios'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { api, ENDPOINTS, onMaintenanceSignal, prepareRequest, type MaintenanceSignal } from './client'
import { configFor, startService, useConfig, type TestService } from '../testing/service'

let service: TestService
let token: string

beforeAll(async () => {
  service = await startService()
  useConfig(configFor(service.url))
}, 30_000)

afterAll(async () => {
  await service?.close()
})

beforeEach(async () => {
  localStorage.clear()
  await service.harness.reset()
  const seeded = await service.harness.seed({ user: { email: 'ada@example.test', password: 'correct horse' } })
  token = seeded.token!
})

function config(url: string, method = 'get', data?: unknown, headers: Record<string, string> = {}): InternalAxiosRequestConfig {
  return { url, method, data, headers: new AxiosHeaders({ 'Content-Type': 'application/json', ...headers }) } as InternalAxiosRequestConfig
}

describe('what each request carries', () => {
  beforeEach(() => localStorage.setItem('korvantis_auth_token', 'old-token'))

  it.each([
    ['a relative service path', '/api/client/v1/user', true, true],
    ['an absolute URL on the service', `SERVICE/api/client/v1/user`, true, true],
    ['an object-storage host', 'https://bucket.s3.eu-west-1.amazonaws.com/a?X-Sig=1', false, false],
    ['a cdn. host', 'https://cdn.example.net/a.png', false, false],
    ['another host with an /api/ path', 'https://other.example.org/api/client/v1/user', true, true],
    ['another host outside /api/', 'https://other.example.org/file.bin', false, false],
    ['the local object storage', 'http://127.0.0.2:9/objects/abc', false, false],
    ['sign-in', ENDPOINTS.AUTH.LOGIN, false, true],
    ['registration', ENDPOINTS.AUTH.REGISTER, false, true],
    ['the social exchange', ENDPOINTS.AUTH.SOCIAL_EXCHANGE, false, true],
  ])('%s: bearer %s, signature %s', async (_name, url, bearer, signed) => {
    const prepared = await prepareRequest(config(url.replace('SERVICE', service.url), 'post', { a: 1 }))
    const h = prepared.headers
    expect(h.get('Authorization')).toBe(bearer ? 'Bearer old-token' : undefined)
    expect(h.has('X-QX-Signature')).toBe(signed)
    if (signed) expect(h.get('X-QX-Client')).toBe('desktop')
  })

  it('drops the JSON content type for GET and for multipart bodies, and sends the text it signed', async () => {
    const get = await prepareRequest(config('/api/client/v1/settings'))
    expect(get.headers.has('Content-Type')).toBe(false)
    const form = new FormData()
    form.append('file', 'x')
    const multipart = await prepareRequest(config('/api/client/v1/drive/upload', 'post', form, { 'content-type': 'application/json' }))
    expect(multipart.headers.has('Content-Type')).toBe(false)
    const json = await prepareRequest(config('/api/client/v1/drive/folders', 'post', { name: 'é' }))
    expect(json.data).toBe('{"name":"é"}')
  })

  it('a request prepared after sign-out carries no bearer', async () => {
    localStorage.removeItem('korvantis_auth_token')
    const prepared = await prepareRequest(config('/api/client/v1/user'))
    expect(prepared.headers.has('Authorization')).toBe(false)
  })
})

describe('against the local service', () => {
  it('signed requests with the stored token are accepted, bodies included', async () => {
    localStorage.setItem('korvantis_auth_token', token)
    const user = await api.get(ENDPOINTS.AUTH.USER)
    expect(user.data.data.email).toBe('ada@example.test')
    const put = await api.put(ENDPOINTS.AUTH.USER, { first_name: 'Zoë ☀' })
    expect(put.data.data.first_name).toBe('Zoë ☀')
  })

  it('a request signed with another key is refused', async () => {
    useConfig(configFor(service.url, { signingKey: 'x'.repeat(30) }))
    try {
      await expect(api.get(ENDPOINTS.SETTINGS)).rejects.toMatchObject({ response: { status: 403 } })
    } finally {
      useConfig(configFor(service.url))
    }
  })

  it('no failure carries the bearer, the signature or a password', async () => {
    localStorage.setItem('korvantis_auth_token', token)
    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/login', status: 500, body: { message: 'x' } })
    const error = await api.post(ENDPOINTS.AUTH.LOGIN, { email: 'ada@example.test', password: 'correct horse' }).catch((e) => e)
    await service.harness.addFault({ method: 'GET', path: '/api/client/v1/user', status: 500 })
    const other = await api.get(ENDPOINTS.AUTH.USER).catch((e) => e)
    for (const e of [error, other]) {
      const printed = JSON.stringify(e) + JSON.stringify(e.toJSON?.() ?? {}) + String(e.stack)
      expect(printed).not.toContain(token)
      expect(printed).not.toContain('correct horse')
      expect(printed).not.toMatch(/"X-QX-Signature":"[0-9a-f]{64}"/)
    }
    expect(error.response.status).toBe(500)
  })
})

describe('maintenance and reachability signals', () => {
  let signals: MaintenanceSignal[]
  let off: () => void
  beforeEach(() => {
    signals = []
    off = onMaintenanceSignal((s) => signals.push(s))
    return () => off()
  })

  it('a 503 with Retry-After 120 announces maintenance with that time', async () => {
    await service.harness.addFault({ path: '/api/client/v1/settings', status: 503, headers: { 'Retry-After': '120' }, body: { message: 'Upgrading' } })
    await api.get(ENDPOINTS.SETTINGS).catch(() => {})
    expect(signals).toEqual([{ active: true, message: 'Upgrading', retryAfter: 120 }])
  })

  it('a 503 whose body is a long HTML page carries no message', async () => {
    await service.harness.addFault({ path: '/api/client/v1/settings', status: 503, body: '<html>' + 'x'.repeat(594) + '</html>' })
    await api.get(ENDPOINTS.SETTINGS).catch(() => {})
    expect(signals).toEqual([{ active: true, message: null, retryAfter: null }])
  })

  it('an answer ends maintenance; a dropped connection is unreachable only while signed in', async () => {
    await api.get(ENDPOINTS.SETTINGS)
    await service.harness.addFault({ path: '/api/client/v1/settings', drop: true, times: 2 })
    await api.get(ENDPOINTS.SETTINGS).catch(() => {})
    localStorage.setItem('korvantis_auth_token', token)
    await api.get(ENDPOINTS.SETTINGS).catch(() => {})
    expect(signals).toEqual([{ active: false }, { active: false, unreachable: true }])
  })

  it('a cancelled request raises nothing', async () => {
    localStorage.setItem('korvantis_auth_token', token)
    await service.harness.addFault({ path: '/api/client/v1/settings', latency_ms: 2000 })
    const controller = new AbortController()
    const pending = api.get(ENDPOINTS.SETTINGS, { signal: controller.signal })
    setTimeout(() => controller.abort(), 50)
    await expect(pending).rejects.toMatchObject({ code: 'ERR_CANCELED' })
    expect(signals).toEqual([])
  })

  it('requests to other hosts raise nothing', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {})
    await api.get('http://127.0.0.2:9/objects/none', { timeout: 2000 }).catch(() => {})
    log.mockRestore()
    expect(signals).toEqual([])
  })
})

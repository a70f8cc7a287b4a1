import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { request } from 'node:http'
import i18n from '../i18n'
import { useAuthStore } from '../stores/auth'
import { installBridgeDouble, type BridgeDouble } from '../testing/bridgeDouble'
import { configFor, startService, useConfig, type TestService } from '../testing/service'
import LoginView from './LoginView.vue'

let service: TestService
let bridge: BridgeDouble
const EMAIL = 'ada@example.test'

beforeAll(async () => {
  service = await startService()
  useConfig(configFor(service.url))
}, 30_000)

afterAll(async () => {
  bridge?.uninstall()
  await service?.close()
})

beforeEach(async () => {
  localStorage.clear()
  bridge = installBridgeDouble()
  await service.harness.reset()
  await service.harness.seed({ user: { email: EMAIL, password: 'pw', first_name: 'Ada', last_name: 'Lovelace' } })
  vi.spyOn(console, 'error').mockImplementation(() => {})
})

afterEach(() => {
  document.body.innerHTML = ''
  vi.restoreAllMocks()
})

/** The code the service's sign-in page would hand to the loopback listener. */
function codeFrom(url: string): Promise<string> {
  return new Promise((ok, fail) => {
    request(`${url}&email=${encodeURIComponent(EMAIL)}`, (res) => {
      res.resume()
      ok(String(new URL(String(res.headers.location)).searchParams.get('code')))
    })
      .on('error', fail)
      .end()
  })
}

/** The view during a social sign-in whose browser never comes back. */
async function waitingForTheBrowser() {
  let opened = ''
  let release: (v: unknown) => void = () => {}
  bridge.answers.prepare_oauth_loopback = () => 45678
  bridge.answers['opener.open'] = (args) => void (opened = String(args.url))
  bridge.answers.wait_for_oauth_callback = () => new Promise((r) => (release = r))
  const pinia = createPinia()
  setActivePinia(pinia)
  const wrapper = mount(LoginView, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  const auth = useAuthStore()
  const pending = auth.startSocialLogin('google')
  await vi.waitFor(() => expect(bridge.names()).toContain('wait_for_oauth_callback'))
  await flushPromises()
  return { wrapper, auth, opened: () => opened, finish: () => (release({ error: 'closed' }), pending) }
}

describe('pasting the code while the browser is out', () => {
  it('the button works during the wait, is held only while the exchange runs, and signs in', async () => {
    const { wrapper, auth, opened, finish } = await waitingForTheBrowser()
    const button = () => wrapper.get('[data-testid="submit-code"]').element as HTMLButtonElement
    expect(wrapper.find('[data-testid="social-waiting"]').exists()).toBe(true)
    expect(button().disabled).toBe(true) // nothing typed yet

    await wrapper.get('[data-testid="paste-code"]').setValue(`  ${await codeFrom(opened())}  `)
    expect(auth.isLoading).toBe(true) // the wait itself still runs
    expect(button().disabled).toBe(false)

    await service.harness.addFault({ method: 'POST', path: '/api/client/v1/social/exchange', latency_ms: 300, times: 1 })
    await button().click()
    await vi.waitFor(() => expect(auth.isExchangingCode).toBe(true))
    await flushPromises()
    expect(button().disabled).toBe(true)
    await vi.waitFor(() => expect(auth.isAuthenticated).toBe(true))
    await flushPromises()
    expect(auth.user?.email).toBe(EMAIL)
    expect((wrapper.get('[data-testid="paste-code"]').element as HTMLInputElement).value).toBe('')
    await finish()
    wrapper.unmount()
  })

  it('a code the service refuses shows its text and can be corrected with Enter', async () => {
    const { wrapper, auth, opened, finish } = await waitingForTheBrowser()
    const field = wrapper.get('[data-testid="paste-code"]')
    await field.setValue('not-a-code')
    await field.trigger('keydown.enter')
    await vi.waitFor(() => expect(wrapper.find('[role="alert"]').exists()).toBe(true))
    expect(auth.isAuthenticated).toBe(false)
    expect((field.element as HTMLInputElement).value).toBe('not-a-code')
    expect((wrapper.get('[data-testid="submit-code"]').element as HTMLButtonElement).disabled).toBe(false)

    await field.setValue(await codeFrom(opened()))
    await field.trigger('keydown.enter')
    await vi.waitFor(() => expect(auth.isAuthenticated).toBe(true))
    await finish()
    wrapper.unmount()
  })
})

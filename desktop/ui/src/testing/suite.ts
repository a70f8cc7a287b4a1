// The frame of a suite whose components talk to the real local service: the
// service for the file, a signed-in account per test, and mounted views
// cleaned up after each test.

import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, afterEach, beforeAll, beforeEach, vi } from 'vitest'
import type { Component } from 'vue'
import { api } from '../api/client'
import type { DesktopConfig } from '../core/config'
import i18n from '../i18n'
import { STORAGE_KEYS } from '../lib/storage'
import { installBridgeDouble, type BridgeDouble } from './bridgeDouble'
import { configFor, startService, useConfig, type TestService } from './service'

export interface Suite {
  service: TestService
  bridge: BridgeDouble
  /** Resets the service, seeds an account and signs this page in as it. */
  signIn(spec: object): Promise<{ token: string; ids: Record<string, number> }>
  /** Mounts a component into the document; unmounted after the test. */
  mount(component: Component, props?: Record<string, unknown>): VueWrapper
}

export function serviceSuite(config: Partial<DesktopConfig> = {}): Suite {
  let mounted: VueWrapper | null = null
  const suite = {
    async signIn(spec: object) {
      localStorage.clear()
      await suite.service.harness.reset()
      const seeded = (await suite.service.harness.seed(spec)) as unknown as { token: string; ids: Record<string, number>; user?: unknown }
      localStorage.setItem(STORAGE_KEYS.token, seeded.token)
      // As a sign-in leaves it: the account's record with the token.
      if (seeded.user) localStorage.setItem(STORAGE_KEYS.cachedUser, JSON.stringify(seeded.user))
      await suite.service.harness.clearRequests()
      return seeded
    },
    mount(component: Component, props: Record<string, unknown> = {}) {
      mounted?.unmount()
      mounted = mount(component, { props, global: { plugins: [i18n] }, attachTo: document.body })
      return mounted
    },
  } as Suite

  beforeAll(async () => {
    suite.service = await startService()
    useConfig(configFor(suite.service.url, config))
    // The test DOM's XMLHttpRequest garbles DELETE bodies; the page's engines do not.
    api.defaults.adapter = 'fetch'
  }, 30_000)
  afterAll(async () => {
    await suite.service?.close()
  })
  beforeEach(() => {
    localStorage.clear()
    suite.bridge = installBridgeDouble()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    setActivePinia(createPinia())
  })
  afterEach(() => {
    mounted?.unmount()
    mounted = null
    vi.useRealTimers()
    vi.restoreAllMocks()
    document.body.innerHTML = ''
  })
  return suite
}

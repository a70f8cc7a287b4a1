import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import i18n from '../i18n'
import UpdateNotification from '../components/UpdateNotification.vue'
import type { DownloadEvent, Update } from '../native/facilities'
import { createUpdater, installErrorText, packagesPageUrl, type UpdaterDeps } from './updates'

const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15'
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'
const update: Update = { rid: 3, version: '1.5.0', currentVersion: '1.4.1', notes: 'Faster sync', body: 'Faster sync', date: null }

let deps: { [K in keyof UpdaterDeps]: ReturnType<typeof vi.fn> }

function updater(ua = MAC) {
  deps.userAgent.mockReturnValue(ua)
  return createUpdater(deps as unknown as UpdaterDeps)
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'log').mockImplementation(() => {})
  deps = {
    check: vi.fn(async () => update),
    download: vi.fn(async () => {}),
    install: vi.fn(async () => {}),
    prepareForExit: vi.fn(async () => {}),
    relaunch: vi.fn(async () => {}),
    exit: vi.fn(async () => {}),
    openPackagesPage: vi.fn(async () => {}),
    siteUrl: vi.fn(() => 'https://drive.example.test/'),
    userAgent: vi.fn(() => MAC),
  }
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('checking', () => {
  it('a check with feedback that finds nothing says so for 5 s; a silent one says nothing', async () => {
    deps.check.mockResolvedValue(null)
    const u = updater()
    expect(await u.checkForUpdates(true)).toBe(false)
    expect(u.state.upToDateMessage).toBeNull()
    expect(await u.checkForUpdates(false)).toBe(false)
    expect(u.state.upToDateMessage).toBe('You are running the latest version of Korvantis.')
    await vi.advanceTimersByTimeAsync(4_999)
    expect(u.state.upToDateMessage).not.toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(u.state.upToDateMessage).toBeNull()
  })

  it.each([
    ['silent', true, null],
    ['asked for, with the facility\'s text', false, 'The update manifest\'s signature does not hold'],
  ])('a failed check, %s, shows %s', async (_name, silent, shown) => {
    deps.check.mockRejectedValue("The update manifest's signature does not hold")
    const u = updater()
    expect(await u.checkForUpdates(silent)).toBe(false)
    expect(u.state.updateError).toBe(shown)
    expect(u.state.isCheckingForUpdate).toBe(false)
  })

  it('a failure without a message falls back to the catalogue text; a second call during a check gives false', async () => {
    let finish: (v: unknown) => void = () => {}
    deps.check.mockImplementationOnce(() => new Promise((_ok, fail) => (finish = fail)))
    const u = updater()
    const first = u.checkForUpdates(false)
    expect(await u.checkForUpdates(false)).toBe(false)
    finish({})
    expect(await first).toBe(false)
    expect(u.state.updateError).toBe('Could not check for updates')
    expect(deps.check).toHaveBeenCalledTimes(1)
  })

  it('an available update is kept, and dismissing hides it until the next check', async () => {
    const u = updater()
    expect(await u.checkForUpdates()).toBe(true)
    expect(u.state.updateInfo).toEqual({ version: '1.5.0', notes: 'Faster sync', date: null })
    u.dismissUpdate()
    expect(u.state.isUpdateAvailable).toBe(false)
    await u.checkForUpdates(false)
    expect(u.state.isUpdateAvailable).toBe(true)
  })
})

describe('installing', () => {
  it('on Linux opens the packages page and installs nothing', async () => {
    const u = updater(LINUX)
    await u.checkForUpdates()
    await u.installUpdate()
    expect(deps.openPackagesPage).toHaveBeenCalledWith('https://drive.example.test/apps#linux-packages')
    expect(deps.download).not.toHaveBeenCalled()
    expect(u.state.isUpdateAvailable).toBe(false)
  })

  it('reports download progress against a known total, then installs, prepares for exit and relaunches', async () => {
    const seen: Array<[number, string]> = []
    const u = updater()
    deps.download.mockImplementation(async (_u, on: (e: DownloadEvent) => void) => {
      on({ event: 'Started', data: { contentLength: 300 } })
      for (const n of [100, 100, 150]) {
        on({ event: 'Progress', data: { chunkLength: n } })
        seen.push([u.state.updateProgress, u.state.updateStatusText])
      }
      on({ event: 'Finished', data: null })
    })
    await u.checkForUpdates()
    await u.installUpdate()
    expect(seen).toEqual([
      [33, 'Downloading update (33%)...'],
      [67, 'Downloading update (67%)...'],
      [100, 'Downloading update (100%)...'],
    ])
    expect(u.state.updateStatusText).toBe('Update applied. Restarting Korvantis...')
    expect(deps.prepareForExit).toHaveBeenCalledBefore(deps.relaunch)
    expect(deps.exit).not.toHaveBeenCalled()
  })

  it('without a known total keeps the plain text and the bar at 0 until finished', async () => {
    const u = updater()
    const seen: Array<[number, string]> = []
    deps.download.mockImplementation(async (_u, on: (e: DownloadEvent) => void) => {
      on({ event: 'Started', data: { contentLength: null } })
      on({ event: 'Progress', data: { chunkLength: 500 } })
      seen.push([u.state.updateProgress, u.state.updateStatusText])
      on({ event: 'Finished', data: null })
      seen.push([u.state.updateProgress, u.state.updateStatusText])
    })
    await u.checkForUpdates()
    await u.installUpdate()
    expect(seen).toEqual([
      [0, 'Downloading update...'],
      [100, 'Download complete.'],
    ])
  })

  it('after a failed attempt re-checks first, then downloads again', async () => {
    const u = updater()
    await u.checkForUpdates()
    deps.download.mockRejectedValueOnce("The update's signature does not match its content")
    await u.installUpdate()
    expect(u.state).toMatchObject({
      updateError: "The update's signature does not match its content",
      isDownloadingUpdate: false,
      isInstallingUpdate: false,
      updateStatusText: '',
      isUpdateAvailable: true,
    })
    await u.installUpdate()
    expect(deps.check).toHaveBeenCalledTimes(2)
    expect(deps.download).toHaveBeenCalledTimes(2)
    expect(deps.relaunch).toHaveBeenCalledTimes(1)
  })

  it('a failed prepare_for_exit still relaunches; a failed relaunch exits with 0', async () => {
    deps.prepareForExit.mockRejectedValue('no core')
    deps.relaunch.mockRejectedValue('installer restarts')
    const u = updater()
    await u.checkForUpdates()
    await u.installUpdate()
    expect(deps.relaunch).toHaveBeenCalledTimes(1)
    expect(deps.exit).toHaveBeenCalledWith(0)
  })

  it.each([
    ['a text', 'disk full', 'disk full'],
    ['an error', new Error('network gone'), 'network gone'],
    ['an object with a text form', { toString: () => 'odd failure' }, 'odd failure'],
    ['a plain object', {}, 'Failed to install update'],
  ])('the failure text of %s', (_name, error, text) => {
    expect(installErrorText(error)).toBe(text)
  })

  it('the packages page sits on the site, whatever its trailing slash', () => {
    expect(packagesPageUrl('http://127.0.0.1:8787')).toBe('http://127.0.0.1:8787/apps#linux-packages')
  })
})

describe('the card', () => {
  it.each([
    [MAC, 'Update & Restart'],
    [LINUX, 'View Linux Packages'],
  ])('offers the update with the action of the platform (%s)', async (ua, label) => {
    const u = updater(ua)
    await u.checkForUpdates()
    const card = mount(UpdateNotification, { props: { updater: u }, global: { plugins: [i18n] } })
    expect(card.get('[data-testid=update-version]').text()).toBe('v1.5.0')
    expect(card.get('[data-testid=update-install]').text()).toBe(label)
    await card.get('[data-testid=update-install]').trigger('click')
    await vi.runAllTimersAsync()
    expect(ua === LINUX ? deps.openPackagesPage : deps.download).toHaveBeenCalledTimes(1)
  })

  it('a failed check the user asked for is said even with no update on offer, until closed', async () => {
    deps.check.mockRejectedValue('The update manifest was refused: bad signature')
    const u = updater()
    const card = mount(UpdateNotification, { props: { updater: u }, global: { plugins: [i18n] } })
    await u.checkForUpdates(true)
    await nextTick()
    expect(card.find('[data-testid=update-check-failed]').exists()).toBe(false)
    await u.checkForUpdates(false)
    await nextTick()
    expect(card.get('[data-testid=update-check-failed]').text()).toContain('The update manifest was refused: bad signature')
    await card.get('[data-testid=update-check-failed] button').trigger('click')
    expect(card.find('[data-testid=update-check-failed]').exists()).toBe(false)
  })

  it.each([
    ['no key', 'The updater has no public key configured', 'has no update source set up'],
    ['no endpoint', 'The updater has no endpoint configured', 'has no update source set up'],
    ['an unreachable server', 'download of http://127.0.0.1:8787/updates/latest.json failed: Connection refused', 'could not be reached'],
  ])('on Linux a failed check with %s is said in the user\'s words and leads to the packages page', async (_name, reason, said) => {
    deps.check.mockRejectedValue(reason)
    const u = updater(LINUX)
    const card = mount(UpdateNotification, { props: { updater: u }, global: { plugins: [i18n] } })
    await u.checkForUpdates(false)
    await nextTick()
    const shown = card.get('[data-testid=update-check-failed]').text()
    expect(shown).toContain(said)
    expect(shown).toContain('packages page')
    expect(shown).not.toContain(reason)
    await card.get('[data-testid=update-packages-page]').trigger('click')
    await vi.runAllTimersAsync()
    expect(deps.openPackagesPage).toHaveBeenCalledWith('https://drive.example.test/apps#linux-packages')
    expect(card.find('[data-testid=update-check-failed]').exists()).toBe(false)
  })

  it('hides its buttons and close button while downloading, and shows the failure after', async () => {
    const u = updater()
    let fail: (e: unknown) => void = () => {}
    deps.download.mockImplementation(() => new Promise((_ok, no) => (fail = no)))
    await u.checkForUpdates()
    const card = mount(UpdateNotification, { props: { updater: u }, global: { plugins: [i18n] } })
    void u.installUpdate()
    await nextTick()
    expect(card.find('[data-testid=update-progress]').exists()).toBe(true)
    expect(card.find('[data-testid=update-install]').exists()).toBe(false)
    expect(card.find('[aria-label=Close]').exists()).toBe(false)
    fail('Download interrupted')
    await vi.runAllTimersAsync()
    expect(card.get('[data-testid=update-error]').text()).toBe('Download interrupted')
    expect(card.find('[data-testid=update-install]').exists()).toBe(true)
  })
})

import { enableAutoUnmount, flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import i18n from '../../i18n'
import { namesOf, newlyFailed, parseMountStatus } from '../../lib/drive/mountStatus'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import DriveMountNotice from './DriveMountNotice.vue'

enableAutoUnmount(afterEach)

let bridge: BridgeDouble
let drive: Record<string, unknown>

const failure = (path: string, reason = 'HTTP 507', failures = 3, reasonCode = '', reasonDetail = '') => ({ path, reason, reasonCode, reasonDetail, failures })
const status = (over: Record<string, unknown> = {}) => ({
  state: 'mounted',
  reason: '',
  reasonCode: '',
  reasonDetail: '',
  mountPoint: '/home/ada/CloudStorage/Korvantis',
  pendingUploads: 0,
  failedUploads: [],
  ...over,
})

beforeEach(() => {
  drive = status()
  bridge = installBridgeDouble({
    get_file_provider_status: () => drive,
    'notification.is_permission_granted': () => true,
  })
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  bridge.uninstall()
  vi.restoreAllMocks()
})

const mountNotice = (props: Record<string, unknown> = {}) => mount(DriveMountNotice, { props, global: { plugins: [i18n] } })
const notifications = () => bridge.calls.filter((c) => c.plugin === 'notification' && c.op === 'notify').map((c) => c.args.options)
async function poll(): Promise<void> {
  window.dispatchEvent(new Event('focus'))
  await flushPromises()
}

describe('the status the core reports', () => {
  it('is read defensively', () => {
    const cases: Array<[string, unknown, unknown]> = [
      ['a whole answer', status({ failedUploads: [failure('/a/b.txt')] }), status({ failedUploads: [failure('/a/b.txt')] })],
      ['fields missing', { state: 'failed' }, { state: 'failed', reason: '', reasonCode: '', reasonDetail: '', mountPoint: '', pendingUploads: 0, failedUploads: [] }],
      ['an unknown state', { state: 'exploded' }, null],
      ['not an object', 'mounted', null],
      ['nothing', null, null],
      [
        'odd entries in the list',
        { state: 'mounted', pendingUploads: -4, failedUploads: [null, { reason: 'x' }, { path: '/x', failures: 'many' }] },
        { ...status({ mountPoint: '' }), failedUploads: [failure('/x', '', 0)] },
      ],
    ]
    for (const [what, raw, expected] of cases) expect(parseMountStatus(raw), what).toEqual(expected)
  })

  it('names files by their last part and tells only of new failures', () => {
    expect(namesOf([failure('/a/one.txt'), failure('/two.txt'), failure('/b/c/three'), failure('/four')], 3)).toEqual({
      shown: ['one.txt', 'two.txt', 'three'],
      more: 1,
    })
    const known = new Set<string>()
    expect(newlyFailed(known, [failure('/a'), failure('/b')]).map((f) => f.path)).toEqual(['/a', '/b'])
    expect(newlyFailed(known, [failure('/a'), failure('/b')])).toEqual([])
    expect(newlyFailed(known, [failure('/b'), failure('/c')]).map((f) => f.path)).toEqual(['/c'])
    expect(newlyFailed(known, [failure('/a')]).map((f) => f.path)).toEqual(['/a']) // failing again after it went
  })
})

describe('the drive mount notice', () => {
  it('shows nothing while the drive is well, and asks nothing outside the shell', async () => {
    const notice = mountNotice()
    await flushPromises()
    expect(notice.find('[data-testid="drive-mount-notice"]').exists()).toBe(false)
    expect(bridge.names()).toEqual(['get_file_provider_status'])

    bridge.uninstall()
    bridge.calls.length = 0
    const outside = mountNotice()
    await flushPromises()
    expect(outside.html()).not.toContain('drive-mount-notice')
    expect(bridge.calls).toEqual([])
  })

  it('an unavailable drive says so, with the reason, and is started again from here', async () => {
    drive = status({ state: 'failed', reason: 'The provider host ended 4 times in a row' })
    bridge.answers.register_macos_file_provider = () => {
      drive = status()
      return null
    }
    const notice = mountNotice()
    await flushPromises()
    expect(notice.get('[data-testid="drive-mount-unavailable"]').text()).toContain('The drive in the file manager is unavailable')
    expect(notice.text()).toContain('/home/ada/CloudStorage/Korvantis cannot be used until the drive is started again.')
    expect(notice.get('[data-testid="drive-mount-reason"]').text()).toBe('Reason: The provider host ended 4 times in a row')
    expect(notice.find('[data-testid="drive-mount-pending"]').exists()).toBe(false)
    await notice.get('[data-testid="drive-mount-start"]').trigger('click')
    await flushPromises()
    const started = bridge.calls.find((c) => c.cmd === 'register_macos_file_provider')
    expect(started?.args).toEqual({ domainId: 'Korvantis', displayName: 'Korvantis' })
    expect(notice.find('[data-testid="drive-mount-notice"]').exists()).toBe(false)
  })

  it('a start that fails keeps the notice and shows why', async () => {
    drive = status({ state: 'failed', reason: 'gone', pendingUploads: 2 })
    bridge.answers.register_macos_file_provider = () => Promise.reject('FUSE 3 is required for the file provider')
    const notice = mountNotice()
    await flushPromises()
    await notice.get('[data-testid="drive-mount-start"]').trigger('click')
    await flushPromises()
    expect(notice.get('[data-testid="drive-mount-error"]').text()).toBe('FUSE 3 is required for the file provider')
    expect(notice.get('[data-testid="drive-mount-pending"]').text()).toBe('2 files written on the drive wait to be sent')
    expect(notice.find('[data-testid="drive-mount-unavailable"]').exists()).toBe(true)
  })

  it.each<[string, string, Record<string, unknown>, string, string]>([
    ['en', 'the drive', { reasonCode: 'kept_ending' }, 'Reason: The program that serves the drive kept ending.', ''],
    ['de', 'the drive', { reasonCode: 'no_fuse' }, 'Grund: Die Ablage braucht FUSE 3, das dieser Computer nicht bietet.', ''],
    ['de', 'the drive', { reasonCode: 'mount_point', reasonDetail: 'Permission denied' }, 'Permission denied', 'Der Ordner der Ablage'],
    ['de', 'a send', { reasonCode: 'service_status', reasonDetail: '507' }, 'Der Dienst hat mit einem Fehler geantwortet (HTTP 507).', ''],
    ['de', 'a send', { reasonCode: 'quota_full' }, 'In deiner Ablage ist kein Platz mehr.', ''],
    // A code this page does not know: the core's own sentence.
    ['de', 'the drive', { reasonCode: 'newer_reason' }, 'Grund: The host said so', ''],
    ['de', 'a send', { reasonCode: '' }, 'The host said so', ''],
  ])('%s: the reason of %s by its code %j', async (locale, what, reason, shown, also) => {
    const sentence: Record<string, unknown> = { reason: 'The host said so', reasonDetail: '', ...reason }
    drive =
      what === 'the drive'
        ? status({ state: 'failed', ...sentence })
        : status({ failedUploads: [failure('/a.txt', String(sentence.reason), 3, String(sentence.reasonCode), String(sentence.reasonDetail))] })
    i18n.global.locale.value = locale as 'en'
    try {
      const notice = mountNotice()
      await flushPromises()
      const text = notice.get(what === 'the drive' ? '[data-testid="drive-mount-reason"]' : '[data-testid="drive-mount-failed-uploads"]').text()
      expect(text).toContain(shown)
      expect(text).toContain(also)
    } finally {
      i18n.global.locale.value = 'en'
    }
  })

  it('a start that fails is said by the drive\'s reason where its code is known', async () => {
    drive = status({ state: 'failed', reason: 'gone' })
    bridge.answers.register_macos_file_provider = () => {
      drive = status({ state: 'failed', reason: 'FUSE 3 is required for the file provider', reasonCode: 'no_fuse' })
      return Promise.reject('Failed to register File Provider domain (code -2): FUSE 3 is required for the file provider')
    }
    const notice = mountNotice()
    await flushPromises()
    await notice.get('[data-testid="drive-mount-start"]').trigger('click')
    await flushPromises()
    expect(notice.get('[data-testid="drive-mount-error"]').text()).toBe('The drive needs FUSE 3, which this computer does not offer.')
  })

  it('files that cannot be sent are named, and tried again on request', async () => {
    drive = status({
      pendingUploads: 5,
      failedUploads: [failure('/Docs/report.odt'), failure('/a.txt'), failure('/b.txt'), failure('/c.txt'), failure('/d.txt')],
    })
    bridge.answers.retry_file_provider_uploads = () => {
      drive = status()
      return null
    }
    const notice = mountNotice()
    await flushPromises()
    const failed = notice.get('[data-testid="drive-mount-failed-uploads"]')
    expect(failed.text()).toContain('5 files could not be sent to your drive')
    expect(notice.get('[data-testid="drive-mount-failed-names"]').text()).toBe('report.odt, a.txt, b.txt and 2 more')
    expect(failed.text()).toContain('Reason: HTTP 507')
    await notice.get('[data-testid="drive-mount-retry"]').trigger('click')
    await flushPromises()
    expect(bridge.names()).toContain('retry_file_provider_uploads')
    expect(notice.find('[data-testid="drive-mount-notice"]').exists()).toBe(false)
  })

  it('the compact form for the tray names fewer files', async () => {
    drive = status({ failedUploads: [failure('/one'), failure('/two'), failure('/three')] })
    const notice = mountNotice({ compact: true })
    await flushPromises()
    expect(notice.get('[data-testid="drive-mount-failed-names"]').text()).toBe('one, two and 1 more')
    expect(notice.text()).toContain('3 files could not be sent to your drive')
  })

  it('the window that notifies tells of each new failure once, and of the drive stopping', async () => {
    drive = status({ failedUploads: [failure('/x/a.txt'), failure('/b.txt')] })
    mountNotice({ notify: true })
    await flushPromises()
    expect(notifications()).toEqual([
      { title: '2 files could not be sent to your drive', body: 'a.txt, b.txt', icon: 'app-icon.png' },
    ])
    await poll()
    expect(notifications()).toHaveLength(1)
    drive = status({ state: 'failed', reason: 'ended', failedUploads: [failure('/x/a.txt'), failure('/b.txt'), failure('/c.txt')] })
    await poll()
    expect(notifications().slice(1)).toEqual([
      { title: 'A file could not be sent to your drive', body: 'c.txt', icon: 'app-icon.png' },
      { title: 'The drive in the file manager is unavailable', body: 'Open Korvantis to start it again.', icon: 'app-icon.png' },
    ])
    await poll()
    expect(notifications()).toHaveLength(3)
  })

  it('a window that does not notify never does', async () => {
    drive = status({ state: 'failed', failedUploads: [failure('/a')] })
    mountNotice()
    await flushPromises()
    await poll()
    expect(notifications()).toEqual([])
  })
})

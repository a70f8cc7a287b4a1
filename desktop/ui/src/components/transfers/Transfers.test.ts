// The transfers view and the collision dialog over a queue of given items.

import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it } from 'vitest'
import i18n from '../../i18n'
import { useUploaderStore, type TransferItem } from '../../stores/uploader'
import TransfersView from './TransfersView.vue'
import UploadCollisionModal from './UploadCollisionModal.vue'

const item = (over: Partial<TransferItem>): TransferItem => ({ id: Math.random().toString(36), name: 'a.txt', size: 0, progress: 0, status: 'queued', direction: 'upload', ...over })

function view(items: TransferItem[]) {
  setActivePinia(createPinia())
  const store = useUploaderStore()
  store.queue = items
  return { store, wrapper: mount(TransfersView, { global: { plugins: [i18n] } }) }
}

const tabs = (w: ReturnType<typeof mount>) => w.findAll('[data-filter]').map((b) => b.text())

beforeEach(() => localStorage.clear())

describe('TransfersView', () => {
  it('with no failed item hides the failed tab and shows "No errors" without a clear link', () => {
    const { wrapper } = view([item({ status: 'completed', size: 10 })])
    expect(tabs(wrapper)).toEqual(['All (1)', 'Uploading (0)', 'Downloading (0)', 'Completed (1)'])
    const failed = wrapper.find('[data-card="failed"]')
    expect(failed.text()).toContain('No errors')
    expect(wrapper.find('[data-testid="clear-failed"]').exists()).toBe(false)
  })

  it('a skipped upload counts as completed, shows "Skipped" and a full amber bar', () => {
    const { wrapper } = view([item({ status: 'skipped', size: 100, progress: 100 }), item({ status: 'failed', error: 'Name refused' })])
    expect(tabs(wrapper)).toContain('Completed (1)')
    expect(tabs(wrapper)).toContain('Failed (1)')
    const row = wrapper.find('[data-status="skipped"]')
    expect(row.find('[data-role="badge"]').text()).toBe('Skipped')
    expect(row.find('[data-role="percent"]').text()).toBe('100%')
    expect(row.find('[data-role="bar"]').classes()).toContain('bg-amber-500')
    expect(row.find('[data-role="bar"]').attributes('style')).toContain('width: 100%')
    expect(wrapper.find('[data-status="failed"] [data-role="badge"]').attributes('title')).toBe('Name refused')
  })

  it('a remote download without size shows bytes transferred, or streams with a pulsing bar', () => {
    const { wrapper } = view([
      item({ id: 'r1', direction: 'download', remoteDownloadId: 1, status: 'transferring', transferredBytes: 2048 }),
      item({ id: 'r2', direction: 'download', remoteDownloadId: 2, status: 'transferring' }),
    ])
    const [withBytes, streaming] = wrapper.findAll('[data-status="transferring"]')
    expect(withBytes!.find('[data-role="progress"]').text()).toBe('2 KB transferred')
    expect(streaming!.find('[data-role="percent"]').text()).toBe('streaming...')
    expect(streaming!.find('[data-role="bar"]').classes()).toContain('animate-pulse')
  })

  it('row actions follow the status, and the filters choose rows', async () => {
    const { store, wrapper } = view([
      item({ id: 'up', status: 'transferring', size: 100, progress: 40, speed: '1.0 MB/s', eta: '5s' }),
      item({ id: 'done', status: 'completed', localPath: '/tmp/a.txt', shareUrl: 'http://x/s/1' }),
      item({ id: 'down', direction: 'download', status: 'queued' }),
    ])
    const actions = (id: string) => wrapper.findAll(`[data-transfer="${id}"] [data-action]`).map((b) => b.attributes('data-action'))
    expect(actions('up')).toEqual(['cancel'])
    expect(actions('done')).toEqual(['reveal', 'copy', 'clear'])
    expect(wrapper.find('[data-transfer="up"] [data-role="detail"]').text()).toBe('Upload • 100 B • 1.0 MB/s (5s left)')
    await wrapper.find('[data-filter="downloading"]').trigger('click')
    expect(wrapper.findAll('[data-transfer]').map((r) => r.attributes('data-transfer'))).toEqual(['down'])
    await wrapper.find('[data-transfer="down"] [data-action="cancel"]').trigger('click')
    expect(store.queue.map((i) => i.id)).toEqual(['up', 'done'])
    expect(wrapper.find('[data-testid="transfers-empty"]').text()).toContain('No downloads are running right now.')
    // The empty list offers the web import, which the window opens.
    await wrapper.find('[data-testid="transfers-web-import"]').trigger('click')
    expect(wrapper.emitted('open-web-import')).toEqual([[]])
  })

  it('a failed web import of the local daemon offers no retry, which could never start it again', async () => {
    const local = { direction: 'download' as const, status: 'failed' as const, remoteSourceUrl: 'https://media.test/v/1', targetFolderName: 'Web Imports' }
    const { store, wrapper } = view([
      item({ ...local, id: 'local-remote-1', localTaskId: 't1', phase: 'uploading', error: 'Storage quota exceeded' }),
      // its start failed, so it never had a task id
      item({ ...local, id: 'local-remote-2', phase: 'downloading', error: 'Download failed' }),
      item({ id: 'remote', direction: 'download', status: 'failed', remoteDownloadId: 7 }),
    ])
    const actions = (id: string) => wrapper.findAll(`[data-transfer="${id}"] [data-action]`).map((b) => b.attributes('data-action'))
    expect(actions('local-remote-1')).toEqual(['clear'])
    expect(actions('local-remote-2')).toEqual(['clear'])
    expect(actions('remote')).toEqual(['retry', 'clear'])
    expect(wrapper.find('[data-transfer="local-remote-2"] [data-role="detail"]').text()).toMatch(/^\[1\/2\] Downloading/)
    await store.retryTransfer(store.queue[0]!)
    expect(store.queue[0]).toMatchObject({ status: 'failed', error: 'Storage quota exceeded' })
  })
})

describe('UploadCollisionModal', () => {
  it('twelve names show ten lines and "+2 more items"; the answers carry the check box', async () => {
    const names = Array.from({ length: 12 }, (_, i) => `file-${i}.txt`)
    const wrapper = mount(UploadCollisionModal, { props: { isOpen: true, conflicts: names }, global: { plugins: [i18n] } })
    const lines = wrapper.findAll('[data-role="names"] li')
    expect(lines).toHaveLength(11)
    expect(lines[10]!.text()).toBe('+2 more items')
    await wrapper.find('[data-choice="skip"]').trigger('click')
    await wrapper.find('[data-role="remember"]').setValue(true)
    await wrapper.find('[data-choice="keep_both"]').trigger('click')
    expect(wrapper.emitted('resolve')).toEqual([
      ['skip', false],
      ['keep_both', true],
    ])
  })
})

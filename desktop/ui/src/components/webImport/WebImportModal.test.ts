import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { api } from '../../api/client'
import i18n from '../../i18n'
import { useDriveStore } from '../../stores/drive'
import { useUploaderStore } from '../../stores/uploader'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import WebImportModal from './WebImportModal.vue'

type Answer = { data: unknown; status?: number }
let bridge: BridgeDouble
let posts: Array<[string, unknown]>
let inspectAnswers: Map<string, () => Promise<Answer>>
let capabilities: unknown

const ok = (title: string, extra: object = {}) => ({ data: { success: true, can_download: true, title, total_items: 1, items: [{ filename: title, estimated_size: 2048 }], ...extra } })
const failing = (status: number, data: object) => Object.assign(new Error(`Request failed with status code ${status}`), { response: { status, data } })

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  setActivePinia(createPinia())
  posts = []
  inspectAnswers = new Map()
  capabilities = { vesper_available: true, vesper_hosts: ['media.test'] }
  bridge = installBridgeDouble({
    inspect_media_url: (args) => ({ success: true, can_download: true, title: `daemon ${args.url}` }),
    start_local_download: () => ({ task_id: 'task-1' }),
    get_local_task_status: () => ({ status: 'queued' }),
  })
  vi.spyOn(api, 'get').mockImplementation(async (url: string) => {
    if (url.endsWith('/capabilities')) return { data: capabilities }
    if (url.endsWith('/folders/downloads')) return { data: { data: { id: 77 } } }
    return { data: {} }
  })
  vi.spyOn(api, 'post').mockImplementation(async (url: string, body?: unknown) => {
    posts.push([url, body])
    if (url.endsWith('/inspect')) {
      const u = (body as { url: string }).url
      const answer = inspectAnswers.get(u)
      return answer ? answer() : ok(u)
    }
    return { status: 201, data: { success: true, downloads: (body as { urls?: string[] }).urls?.map((u, i) => ({ id: i + 1, source_url: u, status: 'queued' })) ?? [{ id: 9, source_url: (body as { url: string }).url, status: 'queued' }] } }
  })
})

afterEach(() => {
  bridge.uninstall()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

async function dialog(targetFolder: object | null = { id: 5, name: 'Clips' }) {
  const w = mount(WebImportModal, { props: { show: true, targetFolder: targetFolder as never }, global: { plugins: [i18n] }, attachTo: document.body })
  await flushPromises()
  return w
}

const chips = (w: Awaited<ReturnType<typeof dialog>>) => w.findAll('[data-testid=link-chip]').map((c) => [c.attributes('data-link-status'), c.attributes('title')])
const uploaderQueue = () => useUploaderStore().queue
const inspected = () => posts.filter(([u]) => u.endsWith('/inspect')).map(([, b]) => (b as { url: string }).url)

async function paste(w: Awaited<ReturnType<typeof dialog>>, text: string) {
  const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent
  Object.defineProperty(event, 'clipboardData', { value: { getData: () => text } })
  w.get('[data-testid=web-import-input]').element.dispatchEvent(event)
  await flushPromises()
}

describe('adding links', () => {
  it('a paste of bare hosts adds one link each; duplicates of the same text are skipped; malformed text is never sent', async () => {
    const w = await dialog()
    await paste(w, 'one.example.com, two.example.com three.example.com\nfour')
    await paste(w, 'one.example.com https://one.example.com/ /etc/passwd ftp://x.example.com')
    expect(chips(w).map(([s]) => s)).toEqual(['verified', 'verified', 'verified', 'invalid', 'verified', 'invalid', 'invalid'])
    expect(inspected()).toEqual(['https://one.example.com/', 'https://two.example.com/', 'https://three.example.com/', 'https://one.example.com/'])
    expect(chips(w)[3][1]).toBe('Malformed URL format.')
    expect(w.get('[data-testid=remove-invalid]').text()).toBe('Remove (3)')
    await w.get('[data-testid=remove-invalid]').trigger('click')
    expect(chips(w)).toHaveLength(4)
  })

  it('a single typed link is added 600 ms after the last keystroke, only while the list is empty', async () => {
    const w = await dialog()
    const input = w.get('[data-testid=web-import-input]')
    await input.setValue('a.example.co')
    await vi.advanceTimersByTimeAsync(400)
    await input.setValue('a.example.com')
    await vi.advanceTimersByTimeAsync(400)
    expect(chips(w)).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(250)
    expect(chips(w)).toHaveLength(1)
    await input.setValue('b.example.com')
    await vi.advanceTimersByTimeAsync(2000)
    expect(chips(w)).toHaveLength(1)
    // a separator adds what comes before it at once; Backspace in an empty input removes the last link
    await input.setValue('b.example.com c')
    expect(chips(w)).toHaveLength(2)
    expect((input.element as HTMLInputElement).value).toBe('c')
    await input.setValue('')
    await input.trigger('keydown', { key: 'Backspace' })
    expect(chips(w)).toHaveLength(1)
  })
})

describe('inspection', () => {
  it('inspects at most three links at once, the next starting when one ends', async () => {
    const release: Array<() => void> = []
    for (let i = 1; i <= 5; i++) {
      inspectAnswers.set(`https://l${i}.example.com/`, () => new Promise((r) => release.push(() => r(ok(`L${i}`)))))
    }
    const w = await dialog()
    await paste(w, 'l1.example.com l2.example.com l3.example.com l4.example.com l5.example.com')
    expect(inspected()).toHaveLength(3)
    release[1]()
    await flushPromises()
    expect(inspected()).toEqual(['https://l1.example.com/', 'https://l2.example.com/', 'https://l3.example.com/', 'https://l4.example.com/'])
    expect(chips(w).map(([s]) => s)).toEqual(['inspecting', 'verified', 'inspecting', 'inspecting', 'inspecting'])
  })

  it.each([
    ['the service refuses with its message', 'https://x.example.com/f', () => Promise.reject(failing(422, { message: 'The link answered 404.' })), 'The link answered 404.', false],
    ['the service says it cannot download', 'https://x.example.com/f', async () => ({ data: { success: true, can_download: false } }), 'Could not inspect the provided URL.', false],
    ['the service asks for an account', 'https://x.example.com/f', () => Promise.reject(failing(422, { message: 'Instagram profiles like this require a connected account.' })), 'Instagram profiles like this require a connected account.', true],
  ])('%s', async (_what, url, answer, text, needsAccount) => {
    inspectAnswers.set(url, answer)
    const w = await dialog()
    await paste(w, url)
    expect(w.get('[data-testid=link-error]').text()).toContain(text)
    expect(w.find('[data-testid=connect-instagram]').exists()).toBe(needsAccount)
  })

  it('daemon links are inspected by the daemon; a failing command shows the generic text', async () => {
    bridge.answers.inspect_media_url = () => Promise.reject('Vesper daemon is not running')
    const w = await dialog()
    await paste(w, 'https://cdn.media.test/v/1')
    expect(bridge.calls.find((c) => c.cmd === 'inspect_media_url')?.args).toEqual({ url: 'https://cdn.media.test/v/1', options: { quality: 'best', limit: 0 } })
    expect(inspected()).toEqual([])
    expect(w.get('[data-testid=link-error]').text()).toContain('Failed to inspect URL.')
  })

  it('a blocked daemon link is refused without an inspection and never started', async () => {
    capabilities = { vesper_available: false, vesper_hosts: ['media.test'] }
    const w = await dialog()
    await paste(w, 'https://cdn.media.test/v/1 https://files.example.com/a.zip')
    expect(chips(w)[0]).toEqual(['invalid', 'Links from this site need the Vesper scraper, which is not set up on this server. Please try a direct file link instead.'])
    expect(bridge.calls.some((c) => c.cmd === 'inspect_media_url')).toBe(false)
    await w.get('[data-testid=web-import-start]').trigger('click')
    await flushPromises()
    expect(posts.at(-1)![1]).toMatchObject({ url: 'https://files.example.com/a.zip' })
    expect(bridge.calls.some((c) => c.cmd === 'start_local_download')).toBe(false)
  })

  it('a failed Instagram capture lands on the link', async () => {
    inspectAnswers.set('https://x.example.com/p', () => Promise.reject(failing(422, { message: 'Needs login', requires_auth_provider: 'instagram', auth_status: 'expired' })))
    bridge.answers.capture_instagram_cookies = () => ({ cookies: {} })
    const w = await dialog()
    await paste(w, 'https://x.example.com/p')
    await w.get('[data-testid=connect-instagram]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid=link-error]').text()).toContain('No Instagram session cookies were detected.')
    // a closed window is reported on the link too, in the core's words
    bridge.answers.capture_instagram_cookies = () => Promise.reject('Instagram sign-in window was closed.')
    await w.get('[data-testid=connect-instagram]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid=link-error]').text()).toContain('Instagram sign-in window was closed.')
  })
})

describe('starting', () => {
  it('sends verified and still inspecting links in one request, hands daemon links to the local runner, and closes 700 ms later', async () => {
    inspectAnswers.set('https://slow.example.com/', () => new Promise(() => {}))
    const w = await dialog()
    await paste(w, 'fast.example.com slow.example.com https://cdn.media.test/v/1 bad')
    expect(w.get('[data-testid=web-import-start]').text()).toBe('Start 3 Downloads')
    await w.get('[data-testid=web-import-start]').trigger('click')
    await flushPromises()
    const [url, body] = posts.at(-1)!
    expect(url).toBe('/api/client/v1/drive/remote-downloads')
    expect(body).toEqual({ parent_id: 5, is_vault: false, options: { quality: 'best', limit: 0, destination_type: 'downloads' }, urls: ['https://fast.example.com/', 'https://slow.example.com/'] })
    expect(bridge.calls.find((c) => c.cmd === 'start_local_download')?.args).toEqual({ value: 'https://cdn.media.test/v/1', quality: 'best', limit: 0 })
    expect(w.get('[data-testid=web-import-success]').text()).toBe('Queued 3 download tasks in Transfers!')
    expect(w.emitted('close')).toBeUndefined()
    await vi.advanceTimersByTimeAsync(700)
    expect(w.emitted('downloadStarted')).toHaveLength(1)
    expect(w.emitted('close')).toHaveLength(1)
  })

  it('at the root a single link goes to the Web Imports folder the service names', async () => {
    const w = await dialog({ id: null, name: 'My Drive' })
    await paste(w, 'one.example.com/file.zip')
    expect(w.get('[data-testid=web-import-start]').text()).toBe('Download to Drive')
    await w.get('[data-testid=web-import-start]').trigger('click')
    await flushPromises()
    expect(posts.at(-1)![1]).toMatchObject({ parent_id: 77, url: 'https://one.example.com/file.zip' })
    expect(w.get('[data-testid=web-import-success]').text()).toBe('Remote download started in Transfers!')
  })

  const imports = (id: number, extra: object = {}) => ({ id, name: 'Web Imports', folder_type: 'downloads', ...extra })
  it.each([
    ['a Web Imports folder among the shown folders comes first', { folders: [{ id: 1, name: 'Clips' }, imports(11)], driveFolders: [imports(12)] }, 11],
    ['then the one among the drive root folders', { driveFolders: [{ id: 2, name: 'Clips' }, imports(12)], folderTree: [{ id: null, name: 'My Drive', children: [imports(13)] }] }, 12],
    ['then the first one found depth-first in the folder tree', { folderTree: [{ id: null, name: 'My Drive', children: [{ id: 3, name: 'A', children: [imports(13, { parent_id: 3 })] }, imports(14)] }] }, 13],
    ['and without any, no folder when the service cannot name one', { downloadsFails: true }, null],
  ] as Array<[string, { folders?: object[]; driveFolders?: object[]; folderTree?: object[]; downloadsFails?: boolean }, number | null]>)('at the root: %s', async (_what, known, parentId) => {
    const drive = useDriveStore()
    if (known.folders) drive.folders = known.folders as never
    if (known.driveFolders) drive.driveFolders = known.driveFolders as never
    if (known.folderTree) drive.folderTree = known.folderTree as never
    const get = vi.mocked(api.get).getMockImplementation()!
    if (known.downloadsFails) vi.mocked(api.get).mockImplementation(async (url: string) => (url.endsWith('/folders/downloads') ? Promise.reject(failing(500, {})) : get(url)))
    const w = await dialog({ id: null, name: 'My Drive' })
    await paste(w, 'one.example.com/file.zip')
    await w.get('[data-testid=web-import-start]').trigger('click')
    await flushPromises()
    expect(posts.at(-1)![1]).toMatchObject({ parent_id: parentId, url: 'https://one.example.com/file.zip' })
  })

  it.each([
    ['a refused request', () => Promise.reject(failing(422, { message: 'At most 50 links can be imported at once.' })), 'At most 50 links can be imported at once.'],
    // an answer that is not a success is no start, whatever its status
    ['an answer without success, with its message', async () => ({ status: 200, data: { success: false, message: 'The link went away.' } }), 'The link went away.'],
    ['an answer without success or message', async () => ({ status: 200, data: { success: false } }), 'Failed to initiate download task.'],
  ] as Array<[string, () => Promise<unknown>, string]>)('a failed start (%s) keeps the dialog and its links and shows why', async (_what, answer, text) => {
    const w = await dialog()
    await paste(w, 'one.example.com')
    vi.mocked(api.post).mockImplementationOnce(answer as never)
    await w.get('[data-testid=web-import-start]').trigger('click')
    await flushPromises()
    expect(w.get('[data-testid=start-error]').text()).toBe(text)
    expect(uploaderQueue()).toEqual([])
    expect(chips(w)).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(2000)
    expect(w.emitted('close')).toBeUndefined()
  })
})

import { describe, expect, it, vi } from 'vitest'
import { api, ENDPOINTS, withParams } from '../../api/client'
import type { PdfDocument } from '../../lib/preview/pdfDocument'
import { useUploaderStore } from '../../stores/uploader'
import { serviceSuite } from '../../testing/suite'
import { until } from '../../testing/waitFor'
import QuickLookModal, { type QuickLookFile } from './QuickLookModal.vue'

const suite = serviceSuite()

// pdf.js draws nothing in the test DOM: a stand-in document records what it is asked to draw.
const pdf = vi.hoisted(() => ({ opened: [] as Uint8Array[], drawn: [] as Array<[number, number]>, fail: false }))
vi.mock('../../lib/preview/pdfDocument', () => ({
  openPdf: async (bytes: Uint8Array): Promise<PdfDocument> => {
    pdf.opened.push(bytes)
    if (pdf.fail) throw new Error('Invalid PDF structure.')
    return {
      pageCount: 6,
      pageSize: async () => ({ width: 600, height: 800 }),
      drawPage: async (page, _canvas, _text, scale) => void pdf.drawn.push([page, scale]),
      close: async () => {},
    }
  },
}))

async function entries(names: string[], spec: object[]): Promise<QuickLookFile[]> {
  const { ids } = await suite.signIn({ user: { email: 'ql@example.test', password: 'pw-ql-1' }, entries: spec })
  return Promise.all(names.map(async (n) => (await api.get(withParams(ENDPOINTS.DRIVE.ENTRY, { id: ids[n] }))).data.data as QuickLookFile))
}

describe('quick look against the service', () => {
  it('shows JSON pretty-printed, a long log cut with its badge, and counts a file outside the list as 0', async () => {
    const [json, log] = await entries(['data.json', 'app.log'], [
      { name: 'data.json', content: '{"a":{"b":1}}', mime: 'application/json' },
      { name: 'app.log', content: 'x'.repeat(199_999) + '\n' },
    ])
    const w = suite.mount(QuickLookModal, { file: json, show: true, files: [json, log] })
    await until(() => w.find('[data-testid="ql-text-body"]').exists(), 'the JSON text')
    expect(w.find('[data-testid="ql-text-body"]').text()).toBe('{\n  "a": {\n    "b": 1\n  }\n}')
    expect(w.find('[data-testid="ql-truncated"]').exists()).toBe(false)

    await w.setProps({ file: log })
    await until(() => w.find('[data-testid="ql-truncated"]').exists(), 'the truncated badge')
    expect(w.find('[data-testid="ql-truncated"]').text()).toBe('Truncated (120KB)')
    expect(w.find('[data-testid="ql-text-body"]').element.textContent!.length).toBe(120_000)

    await w.setProps({ file: { ...log, id: 999_999 } })
    expect(w.find('[data-testid="ql-counter"]').text()).toBe('0 / 2')
    expect(w.find('[data-testid="ql-prev"]').exists() || w.find('[data-testid="ql-next"]').exists()).toBe(false)
  })

  it('every download button hands the shown file to the transfer queue', async () => {
    const [zip, clip] = await entries(['a.zip', 'clip.mp4'], [
      { name: 'a.zip', content: 'PK', mime: 'application/zip' },
      { name: 'clip.mp4', content: 'x', mime: 'video/mp4' },
    ])
    const downloads = vi.spyOn(useUploaderStore(), 'downloadFile').mockResolvedValue()
    const w = suite.mount(QuickLookModal, { file: zip, show: true, files: [zip, clip] })
    await w.get('[data-download="to-open"]').trigger('click')
    await w.get('[data-testid="ql-download"]').trigger('click')
    await w.get('[data-testid="ql-details-toggle"]').trigger('click')
    await w.get('[data-download="details"]').trigger('click')
    await w.setProps({ file: { ...clip, transcode_status: 'pending' } })
    await w.get('[data-download="original-file"]').trigger('click')
    expect(downloads.mock.calls.map(([f]) => f.name)).toEqual(['a.zip', 'a.zip', 'a.zip', 'clip.mp4'])
  })

  it('a PDF is read from the service and drawn page by page with the zoom rules; one that cannot be opened shows the panel', async () => {
    const [report, torn] = await entries(['Report.pdf', 'Torn.pdf'], [
      { name: 'Report.pdf', pdf: { pages: 6 } },
      { name: 'Torn.pdf', content: '%PDF-1.4 torn', mime: 'application/pdf' },
    ])
    // The document's column is 648 px wide and 900 px high: 100 % fits the 600 px pages into 600 px.
    const size = (name: 'clientWidth' | 'clientHeight', px: number) =>
      vi.spyOn(HTMLElement.prototype, name, 'get').mockImplementation(function (this: HTMLElement) {
        return this.dataset.testid === 'ql-pdf' ? px : 0
      })
    size('clientWidth', 648)
    size('clientHeight', 900)
    pdf.opened.length = 0
    pdf.drawn.length = 0
    pdf.fail = false
    const w = suite.mount(QuickLookModal, { file: report, show: true, files: [report, torn] })
    await until(() => pdf.drawn.length > 0, 'the first page drawn')
    expect(new TextDecoder().decode(pdf.opened[0].slice(0, 5))).toBe('%PDF-')
    expect(w.get('[data-testid="ql-pdf"]').attributes('data-pages')).toBe('6')
    expect(w.get('[data-testid="ql-pdf-page"]').text()).toBe('Page 1 of 6')
    // Pages in the view and one view height beyond it are drawn: 800 px pages, 16 px apart.
    await until(() => pdf.drawn.length >= 3, 'the pages near the view')
    expect(pdf.drawn).toEqual([[1, 1], [2, 1], [3, 1]])
    expect(w.get('[data-pdf-page="1"]').attributes('style')).toContain('width: 600px')
    await w.get('[data-testid="ql-pdf-zoom-in"]').trigger('click')
    await w.get('[data-testid="ql-pdf-zoom-in"]').trigger('click')
    expect(w.get('[data-testid="ql-pdf-zoom"]').text()).toBe('150%')
    expect(w.get('[data-pdf-page="1"]').attributes('style')).toContain('width: 900px')
    await until(() => pdf.drawn.some(([, scale]) => scale === 1.5), 'the pages drawn again at 150 %')
    // Ctrl and the wheel zoom too; the wheel alone scrolls.
    await w.get('[data-testid="ql-pdf"]').trigger('wheel', { deltaY: -20, ctrlKey: true })
    await w.get('[data-testid="ql-pdf"]').trigger('wheel', { deltaY: -20 })
    expect(w.get('[data-testid="ql-pdf-zoom"]').text()).toBe('170%')
    await w.get('[data-testid="ql-pdf-fit"]').trigger('click')
    expect(w.get('[data-testid="ql-pdf-zoom"]').text()).toBe('100%')
    expect(w.find('[data-testid="ql-pdf-zoom-out"]').attributes('disabled')).toBeDefined()

    pdf.fail = true
    await w.setProps({ file: torn })
    await until(() => w.find('[data-testid="ql-pdf-fallback"]').exists(), 'the panel')
    expect(w.find('[data-testid="ql-pdf"]').exists()).toBe(false)
    expect(w.get('[data-testid="ql-pdf-fallback"]').text()).toContain('This PDF could not be shown here.')
    vi.restoreAllMocks()
  })

  it('Space and Escape close without reaching the page; the arrows step', async () => {
    const [a, b] = await entries(['a.txt', 'b.txt'], [{ name: 'a.txt', content: 'a' }, { name: 'b.txt', content: 'b' }])
    const w = suite.mount(QuickLookModal, { file: a, show: true, files: [a, b] })
    const page = vi.fn()
    window.addEventListener('keydown', page)
    try {
      const space = new KeyboardEvent('keydown', { key: ' ', cancelable: true, bubbles: true })
      document.body.dispatchEvent(space)
      expect([space.defaultPrevented, page.mock.calls.length]).toEqual([true, 0])
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }))
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true }))
      expect(w.emitted('close')).toHaveLength(2)
      expect(w.emitted('navigate')).toEqual([[b]]) // nothing before the first file
    } finally {
      window.removeEventListener('keydown', page)
    }
  })

  it('a pending video waits, polls, and plays from its preview path once the service says "not_needed"; .ogg is a video', async () => {
    const [clip] = await entries(['clip.ogg'], [{ name: 'clip.ogg', content: 'OggS', mime: 'video/ogg' }])
    const realGet = api.get.bind(api)
    const entryPath = withParams(ENDPOINTS.DRIVE.ENTRY, { id: String(clip.id) })
    let polls = 0
    const spy = vi.spyOn(api, 'get').mockImplementation(((url: string, config?: object) => {
      if (url === entryPath) {
        polls++
        if (polls === 1) return Promise.reject(new Error('a failed poll is ignored'))
        return Promise.resolve({ data: { data: { ...clip, transcode_status: polls < 3 ? 'pending' : 'not_needed' } } })
      }
      return realGet(url, config)
    }) as typeof api.get)
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    try {
      const w = suite.mount(QuickLookModal, { file: { ...clip, transcode_status: 'pending' }, show: true, files: [clip] })
      expect(w.attributes('data-ql-kind')).toBe('video')
      expect(w.find('[data-testid="ql-video-pending"]').exists()).toBe(true)
      for (let i = 0; i < 3; i++) {
        await vi.advanceTimersByTimeAsync(3000)
      }
      expect(polls).toBe(3)
      vi.useRealTimers()
      await until(() => w.find('[data-testid="ql-video"]').exists(), 'the player')
      expect(w.find('[data-testid="ql-video"] source').attributes('src')).toMatch(/^blob:/)
      await vi.waitFor(() => expect(spy.mock.calls.some(([u]) => String(u).endsWith('/preview?stream=1'))).toBe(true))
    } finally {
      vi.useRealTimers()
      spy.mockRestore()
    }
  })
})

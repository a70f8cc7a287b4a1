// Quick look in Chromium against the local service: stepping through a
// picture, a text, a PDF and a HEIC picture with the arrow keys, and the
// answers a preview must survive (huge, broken, HTML, late).

import { readFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { harness } from './drive.mjs'

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..')
// A 320 × 240 orange picture with a blue square in its middle (653 bytes), made with
// `convert -size 320x240 xc:'#ff8800' -fill '#0044cc' -draw 'rectangle 100,60 220,180' PNG24:p.png`
// and `heif-enc -q 50 p.png -o testdata/picture.heic`.
const HEIC = readFileSync(join(REPO, 'testdata', 'picture.heic')).toString('base64')
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='
// The smallest document a PDF reader opens: one empty page.
const PDF = [
  '%PDF-1.4',
  '1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj',
  '2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj',
  '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj',
  'trailer<</Root 1 0 R>>',
  '%%EOF',
].join('\n')
const LINE = 'quick look reads only the start of this log 0123456789\n' // 55 bytes
const HOSTILE = '<img src=x onerror="window.__pwned=1">\u202Egnp.txt'
const PAGE = '<html><body><script>window.__pwned=2</script><h1 id="rendered">page</h1></body></html>'

export async function quickLookScenarios({ scenario, withBrowser, open, serviceUrl, assert }) {
  const seed = () =>
    harness(serviceUrl, 'POST', 'seed', {
      user: { email: 'e2e-quicklook@korvantis.test', password: 'e2e-quicklook-pw' },
      entries: [
        {
          name: 'Looks',
          children: [
            { name: 'a-picture.png', base64: PNG, mime: 'image/png' },
            { name: 'b-notes.txt', content: 'first line\nsecond line\n' },
            { name: 'c-doc.pdf', content: PDF, mime: 'application/pdf' },
            { name: 'd-photo.heic', base64: HEIC, mime: 'image/heic' },
            { name: 'e-archive.zip', content: 'PK', mime: 'application/zip' },
          ],
        },
        {
          name: 'Edge',
          children: [
            { name: 'big.log', content: LINE, repeat: Math.ceil((50 * 1024 * 1024) / LINE.length) },
            { name: 'broken.png', content: 'these bytes are no picture', mime: 'image/png' },
            { name: 'broken.mp4', content: 'these bytes are no video', mime: 'video/mp4' },
            { name: 'fake.pdf', content: PAGE, mime: 'text/html' },
            { name: 'page.html', content: PAGE, mime: 'text/html' },
            { name: 'x-fast.txt', content: 'the fast answer' },
            { name: 'x-slow.txt', content: 'the slow answer' },
            { name: HOSTILE, content: 'h' },
          ],
        },
      ],
    })

  async function signedInPage(context, seeded) {
    const page = await open(context, '', (token) => {
      localStorage.setItem('korvantis_auth_token', token)
      localStorage.setItem('korvantis_cached_user', JSON.stringify({ id: 1, name: 'Quick Look Tester', email: 'e2e-quicklook@korvantis.test' }))
      localStorage.setItem('korvantis_app_settings', JSON.stringify({ isInitialSetupCompleted: true, hasCompletedDesktopTour: true }))
    }, seeded.token)
    await page.getByTestId('drive-manager').waitFor()
    return page
  }
  const exactly = (name) => new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`)
  const card = (page, name) => page.locator('[data-drive-item]', { has: page.locator('[data-drive-name]', { hasText: exactly(name) }) }).first()
  const shows = (page, name) => page.locator('[data-testid="quick-look"]', { has: page.locator('[data-testid="ql-name"]', { hasText: exactly(name) }) }).waitFor()

  await scenario('quick look: arrow keys step through a picture, a text, a PDF and a decoded HEIC picture', async () => {
    await harness(serviceUrl, 'POST', 'reset', {})
    const seeded = await seed()
    await withBrowser(async (context) => {
      const page = await signedInPage(context, seeded)
      const decoderLoads = []
      page.on('request', (r) => /heic\.worker/.test(r.url()) && decoderLoads.push(r.url()))
      await card(page, 'Looks').dblclick()
      await card(page, 'a-picture.png').dblclick()
      await shows(page, 'a-picture.png')
      await page.getByTestId('ql-picture').waitFor()
      // the zip is not previewable, so it is not among the steps
      assert((await page.getByTestId('ql-counter').textContent()) === '1 / 4', `counter: ${await page.getByTestId('ql-counter').textContent()}`)
      assert((await page.getByTestId('ql-picture').getAttribute('src')).startsWith('blob:'), 'the picture is shown from a local object URL')

      await page.keyboard.press('ArrowRight')
      await shows(page, 'b-notes.txt')
      assert((await page.getByTestId('ql-text-body').textContent()) === 'first line\nsecond line\n', 'the text is shown')

      await page.keyboard.press('ArrowRight')
      await shows(page, 'c-doc.pdf')
      // the document's one page is drawn by the program's own PDF reader
      await page.locator('[data-testid="ql-pdf"][data-pages="1"] [data-pdf-page="1"][data-drawn="true"]').waitFor({ timeout: 30_000 })

      assert(decoderLoads.length === 0, 'the HEIC decoder is not loaded before a HEIC picture needs it')
      await page.keyboard.press('ArrowRight')
      await shows(page, 'd-photo.heic')
      const decoded = page.locator('[data-testid="ql-picture"][data-decoded="true"]')
      await decoded.waitFor({ timeout: 30_000 })
      // The blue square sits in the middle of an orange picture.
      const pixel = await decoded.evaluate((img) => {
        const c = document.createElement('canvas')
        c.width = img.naturalWidth
        c.height = img.naturalHeight
        const g = c.getContext('2d')
        g.drawImage(img, 0, 0)
        return { w: img.naturalWidth, centre: [...g.getImageData(160, 120, 1, 1).data], corner: [...g.getImageData(5, 5, 1, 1).data] }
      })
      assert(pixel.w === 320, `decoded width ${pixel.w}`)
      assert(pixel.centre[2] > 150 && pixel.centre[0] < 60, `centre is blue: ${pixel.centre}`)
      assert(pixel.corner[0] > 200 && pixel.corner[2] < 60, `corner is orange: ${pixel.corner}`)
      assert((await page.getByTestId('ql-next').count()) === 0, 'no next after the last file')
      assert(decoderLoads.length === 1, `the decoder was loaded once (${decoderLoads.length})`)

      await page.keyboard.press('ArrowLeft')
      await shows(page, 'c-doc.pdf')
      assert((await page.locator('[data-drive-item][data-selected="true"]').count()) === 1, 'the selection follows the shown file')
      await page.keyboard.press('Space')
      await page.getByTestId('quick-look').waitFor({ state: 'detached' })
      // Space on the selected file opens it again, the card's button too.
      await page.keyboard.press('Space')
      await shows(page, 'c-doc.pdf')
      await page.keyboard.press('Escape')
      await page.getByTestId('quick-look').waitFor({ state: 'detached' })
      await card(page, 'b-notes.txt').click({ button: 'right' })
      await page.locator('[data-menu-item="quick-look"]').click()
      await shows(page, 'b-notes.txt')
    })
  })

  await scenario('quick look: a 50 MB log reads only its start, broken media fall back, HTML stays text, a late answer is dropped', async () => {
    await harness(serviceUrl, 'POST', 'reset', {})
    const seeded = await seed()
    await withBrowser(async (context) => {
      const page = await signedInPage(context, seeded)
      const bodies = []
      page.on('response', async (r) => {
        if (/\/preview/.test(r.url()) && r.request().method() === 'GET') bodies.push({ url: r.url(), status: r.status(), length: Number(r.headers()['content-length'] ?? -1) })
      })
      await card(page, 'Edge').dblclick()
      await card(page, 'big.log').dblclick()
      await shows(page, 'big.log')
      await page.getByTestId('ql-truncated').waitFor()
      const length = await page.getByTestId('ql-text-body').evaluate((el) => el.textContent.length)
      assert(length === 120_000, `120,000 characters shown (${length})`)
      const read = bodies.filter((b) => b.status === 206)
      assert(read.length === 1 && read[0].length > 0 && read[0].length <= 360_000, `one ranged read of at most 360,000 bytes: ${JSON.stringify(bodies)}`)
      assert(!bodies.some((b) => b.status === 200 && b.length > 1_000_000), 'the whole log never came')

      await page.keyboard.press('ArrowRight')
      await shows(page, 'broken.mp4')
      await page.getByTestId('ql-video-error').waitFor()
      assert((await page.getByTestId('ql-video-error').textContent()).includes('(MP4)'), 'the codec text names the extension')

      await page.keyboard.press('ArrowRight')
      await shows(page, 'broken.png')
      await page.getByTestId('ql-picture-fallback').waitFor()

      await page.keyboard.press('ArrowRight')
      await shows(page, 'fake.pdf')
      await page.getByTestId('ql-pdf-fallback').waitFor()
      assert((await page.getByTestId('ql-pdf').count()) === 0, 'an HTML answer gets no frame')

      await page.keyboard.press('ArrowRight')
      await shows(page, 'page.html')
      await page.getByTestId('ql-text-body').waitFor()
      assert((await page.getByTestId('ql-text-body').textContent()) === PAGE, 'the page is shown as its text')
      assert((await page.locator('#rendered').count()) === 0 && (await page.evaluate(() => window.__pwned)) === undefined, 'nothing of it was rendered or ran')

      // The hostile name is text wherever quick look shows it.
      await page.keyboard.press('Escape')
      await card(page, HOSTILE).dblclick()
      await shows(page, HOSTILE)
      await page.getByTestId('ql-details-toggle').click()
      assert((await page.getByTestId('ql-details').textContent()).includes(HOSTILE), 'the details show the name as text')
      assert((await page.locator('[data-testid="quick-look"] img[src="x"]').count()) === 0 && (await page.evaluate(() => window.__pwned)) === undefined, 'no element came from the name')
      await page.keyboard.press('Escape')

      // The slow file's answer arrives after the user has moved on.
      let release
      const held = new Promise((r) => (release = r))
      await context.route(/x-slow|\/preview/, async (route) => {
        const text = await route.request().headerValue('range')
        const body = await route.fetch()
        if ((await body.text()) === 'the slow answer' && text !== null) await held
        await route.fulfill({ response: body })
      })
      await card(page, 'x-fast.txt').click()
      await card(page, 'x-slow.txt').dblclick()
      await shows(page, 'x-slow.txt')
      await page.keyboard.press('ArrowLeft')
      await shows(page, 'x-fast.txt')
      await page.locator('[data-testid="ql-text-body"]', { hasText: 'the fast answer' }).waitFor()
      release()
      await page.waitForTimeout(500)
      assert((await page.getByTestId('ql-text-body').textContent()) === 'the fast answer', 'the late answer did not replace the shown file')
      assert((await page.getByTestId('ql-name').textContent()) === 'x-fast.txt', 'the header names the shown file')
    })
  })
}

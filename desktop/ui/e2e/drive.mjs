// Drive scenarios of the end-to-end run: the drive manager in Chromium
// against the local service, each result checked through the service's API.

const P = '/api/client/v1/'

export async function harness(serviceUrl, method, path, body) {
  const res = await fetch(`${serviceUrl}/__test/${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return res.json()
}

export async function driveScenarios({ scenario, withBrowser, open, serviceUrl, assert, signedCall }) {
  const HOSTILE = '<img src=x onerror="window.__pwned=1">\u202Egnp.exe'
  const seedDrive = async () => {
    const seeded = await
    harness(serviceUrl, 'POST', 'seed', {
      user: { email: 'e2e-drive@korvantis.test', password: 'e2e-drive-pw' },
      entries: [
        { name: 'Alpha', children: [{ name: 'inside.txt', content: 'a' }] },
        { name: 'Beta', children: [] },
        { name: 'Big', generate: { count: 1000, prefix: 'entry-', ext: 'txt' } },
        { name: 'Pictures', children: Array.from({ length: 24 }, (_, i) => ({ name: `p${String(i).padStart(2, '0')}.png`, base64: pngVariant(i), mime: 'image/png' })) },
        { name: 'notes.txt', content: 'notes' },
        { name: 'move-me.txt', content: 'm' },
        { name: HOSTILE + 'x'.repeat(180), content: 'h' },
      ],
    })
    if (!seeded.token) throw new Error(`seeding failed: ${JSON.stringify(seeded)}`)
    return seeded
  }

  async function signedInPage(context, seeded) {
    const page = await open(context, '', (token) => {
      localStorage.setItem('korvantis_auth_token', token)
      localStorage.setItem('korvantis_cached_user', JSON.stringify({ id: 1, name: 'Drive Tester', email: 'e2e-drive@korvantis.test' }))
      localStorage.setItem('korvantis_app_settings', JSON.stringify({ isInitialSetupCompleted: true, hasCompletedDesktopTour: true }))
    }, seeded.token)
    await page.getByTestId('drive-manager').waitFor()
    return page
  }
  const api = (seeded, method, path, json) => signedCall(method, path, seeded.token, json)
  const exactly = (name) => new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`)
  const card = (page, name) => page.locator('[data-drive-item]', { has: page.locator('[data-drive-name]', { hasText: exactly(name) }) }).first()

  await scenario('drive: folders, a 1,000-entry folder paged in, sections from cache, hostile names as text', async () => {
    await harness(serviceUrl, 'POST', 'reset', {})
    const seeded = await seedDrive()
    await withBrowser(async (context) => {
      const page = await signedInPage(context, seeded)
      await card(page, 'Alpha').waitFor()
      const hostile = page.locator('[data-drive-name]', { hasText: 'onerror' })
      assert((await hostile.textContent()).startsWith(HOSTILE), 'the hostile name shows as its text')
      assert((await page.evaluate(() => window.__pwned)) === undefined, 'no markup from a name ran')
      assert((await page.locator('[data-drive-workspace] img[src="x"]').count()) === 0, 'no element came from a name')

      await card(page, 'Big').dblclick()
      await page.locator('[data-drive-crumb-idx="1"]', { hasText: 'Big' }).waitFor()
      for (let i = 0; i < 60; i++) {
        const n = await page.locator('[data-drive-item="file"]').count()
        if (n >= 1000) break
        await page.locator('[data-testid="drive-sentinel"]').scrollIntoViewIfNeeded()
        await page.waitForTimeout(150)
      }
      const shown = await page.locator('[data-drive-item="file"]').count()
      assert(shown === 1000, `all 1,000 entries shown once (${shown})`)
      const log = await harness(serviceUrl, 'GET', 'requests')
      const pages = log.requests.filter((r) => r.path === `${P}drive/entries` && /page=(\d+)/.test(r.query) && r.query.includes('parent_id'))
      assert(pages.length >= 20 && pages.length <= 24, `one request per page (${pages.length})`)

      // Favorites was loaded once; opening it again shows it at once.
      await page.locator('[data-section="favorites"]').click()
      await page.locator('[data-section="drive"]').click()
      await card(page, 'Alpha').waitFor({ timeout: 1000 })
      await page.locator('[data-section="trash"]').click()
      await page.locator('[data-testid="drive-empty"][data-empty-kind="trash"]').waitFor()
    })
  })

  await scenario('drive: select a range, rename, move by drag onto a folder and a crumb, trash, restore, favourite', async () => {
    await harness(serviceUrl, 'POST', 'reset', {})
    const seeded = await seedDrive()
    await withBrowser(async (context) => {
      const page = await signedInPage(context, seeded)
      await card(page, 'notes.txt').click()
      await card(page, 'move-me.txt').click({ modifiers: ['Shift'] })
      assert((await page.locator('[data-drive-item][data-selected="true"]').count()) >= 2, 'a range is selected')
      await page.keyboard.press('Escape')
      assert((await page.locator('[data-drive-item][data-selected="true"]').count()) === 0, 'Escape clears the selection')

      // Rename one file through the rename dialog.
      await card(page, 'notes.txt').click({ button: 'right' })
      await page.locator('[data-menu-item="rename"]').click()
      await page.locator('[data-mode="prefix_suffix"]').click()
      await page.locator('[data-field="prefix"]').fill('final-')
      await page.getByTestId('batch-rename-apply').click()
      await card(page, 'final-notes.txt').waitFor()
      const root = await api(seeded, 'GET', 'drive/entries')
      assert(root.body.files.some((f) => f.name === 'final-notes.txt'), 'the service has the new name')

      // Drag a file onto a folder card.
      await card(page, 'move-me.txt').dragTo(card(page, 'Alpha'))
      await card(page, 'move-me.txt').waitFor({ state: 'detached' })
      const alpha = await api(seeded, 'GET', `drive/entries?parent_id=${seeded.ids.Alpha}`)
      assert(alpha.body.files.some((f) => f.name === 'move-me.txt'), `moved into Alpha on the service: ${JSON.stringify(alpha.body?.files?.map((f) => f.name))} ${JSON.stringify((await harness(serviceUrl, 'GET', 'requests')).requests.filter((r) => r.method === 'POST'))}`)

      // Inside Alpha, drag it back onto the root crumb.
      await card(page, 'Alpha').dblclick()
      await card(page, 'inside.txt').waitFor()
      await card(page, 'move-me.txt').dragTo(page.locator('[data-drive-crumb-idx="0"]'))
      await card(page, 'move-me.txt').waitFor({ state: 'detached' })
      const back = await api(seeded, 'GET', 'drive/entries')
      assert(back.body.files.some((f) => f.name === 'move-me.txt'), 'moved back to the root on the service')
      // The open folder's own crumb refuses drops: nothing is sent.
      await harness(serviceUrl, 'DELETE', 'requests')
      await card(page, 'inside.txt').dragTo(page.locator('[data-drive-crumb-idx="1"]'))
      const moves = (await harness(serviceUrl, 'GET', 'requests')).requests.filter((r) => r.path === `${P}drive/move`)
      assert(moves.length === 0, 'a drop on the open folder moves nothing')

      // Trash with the confirmation, then restore from the Trash.
      await page.locator('[data-drive-crumb-idx="0"]').click()
      await card(page, 'final-notes.txt').click()
      await page.keyboard.press('Delete')
      await page.getByTestId('delete-confirm-ok').click()
      await card(page, 'final-notes.txt').waitFor({ state: 'detached' })
      const trash = await api(seeded, 'GET', 'drive/trash')
      assert(trash.body.files.some((f) => f.name === 'final-notes.txt'), 'in the service’s trash')
      await page.locator('[data-section="trash"]').click()
      await card(page, 'final-notes.txt').hover()
      await card(page, 'final-notes.txt').locator('[data-action="restore"]').click()
      await card(page, 'final-notes.txt').waitFor({ state: 'detached' })
      const restored = await api(seeded, 'GET', 'drive/entries')
      assert(restored.body.files.some((f) => f.name === 'final-notes.txt'), 'restored on the service')

      // Favourite a folder from its card.
      await page.locator('[data-section="drive"]').click()
      await card(page, 'Beta').hover()
      await card(page, 'Beta').locator('[data-action="favorite"]').click()
      await page.waitForTimeout(300)
      const favs = await api(seeded, 'GET', 'drive/favorites')
      assert(favs.body.folders.some((f) => f.name === 'Beta'), 'a favourite on the service')
    })
  })

  await scenario('drive: thumbnails, never more than 8 in flight, none for an entry without a hash', async () => {
    await harness(serviceUrl, 'POST', 'reset', {})
    const seeded = await seedDrive()
    await withBrowser(async (context) => {
      // Every picture answer is held back a little, so that fetches overlap.
      await harness(serviceUrl, 'POST', 'faults', { method: 'GET', path: '/api/client/v1/drive/entries/*/preview', latency_ms: 300 })
      // The service's answer for the pictures folder, with one entry's hash taken away.
      await context.route(new RegExp(`/drive/entries\\?.*parent_id=${seeded.ids.Pictures}`), async (route) => {
        const response = await route.fetch()
        const body = await response.json()
        const bare = body.files.find((f) => f.name === 'p00.png')
        delete bare.hash
        await route.fulfill({ response, json: body })
      })
      const page = await signedInPage(context, seeded)
      await page.setViewportSize({ width: 1600, height: 1200 })
      await card(page, 'Pictures').dblclick()
      await page.locator('[data-drive-thumbnail][data-state="picture"]').first().waitFor()
      await page.waitForTimeout(2500)
      const previews = (await harness(serviceUrl, 'GET', 'requests')).requests.filter((r) => /\/preview$/.test(r.path))
      const spans = previews.map((r) => [Date.parse(r.at) - r.duration_ms, Date.parse(r.at)])
      const peak = Math.max(...spans.map(([s]) => spans.filter(([a, b]) => a <= s && s < b).length))
      assert(previews.length >= 8 && peak > 1 && peak <= 8, `thumbnail fetches in flight at most 8 (peak ${peak} of ${previews.length})`)
      const bare = card(page, 'p00.png').locator('[data-drive-thumbnail]')
      assert((await bare.getAttribute('data-state')) === 'icon', 'the entry without a hash shows its icon')
      assert(previews.length === 23 && !previews.some((r) => /entries\/(undefined|null)?\/preview/.test(r.path)), `no request for the hash-less entry (${previews.length})`)
      const pictures = await page.locator('[data-drive-thumbnail][data-state="picture"]').count()
      assert(pictures >= 8, `pictures shown (${pictures})`)
    })
  })
}

// A 1×1 PNG; bytes after its end make each copy a different file (and hash).
const pngVariant = (i) => Buffer.concat([Buffer.from(PNG, 'base64'), Buffer.from(`#${i}`)]).toString('base64')
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='

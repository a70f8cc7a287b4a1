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
        { name: 'notes.txt', content: 'notes', favorite: true },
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

  // The same journey against every listing shape a service may send: both
  // forms at once, or one form with one has-more signal, and favourites
  // without their flag.
  const SHAPES = [
    ['both forms', null],
    ['lists, has_more only', { form: 'lists', more: 'has_more', favorite_flag: false }],
    ['paginated, page numbers only', { form: 'paginated', more: 'pages' }],
    ['paginated, next_page_url only', { form: 'paginated', more: 'next_page_url', favorite_flag: false }],
  ]
  for (const [shape, listing] of SHAPES) await scenario(`drive (${shape}): folders, a 1,000-entry folder paged in, sections from cache, hostile names as text`, async () => {
    await harness(serviceUrl, 'POST', 'reset', {})
    const seeded = await seedDrive()
    await harness(serviceUrl, 'PUT', 'config', { listing })
    await withBrowser(async (context) => {
      const page = await signedInPage(context, seeded)
      await card(page, 'Alpha').waitFor()
      const hostile = page.locator('[data-drive-name]', { hasText: 'onerror' })
      assert((await hostile.textContent()).startsWith(HOSTILE), 'the hostile name shows as its text')
      assert((await page.evaluate(() => window.__pwned)) === undefined, 'no markup from a name ran')
      assert((await page.locator('[data-drive-workspace] img[src="x"]').count()) === 0, 'no element came from a name')

      await card(page, 'Big').dblclick()
      await page.locator('[data-drive-crumb-idx="1"]', { hasText: 'Big' }).waitFor()
      const total = () => page.getByTestId('files-grid').getAttribute('data-total').then(Number)
      for (let i = 0; i < 60; i++) {
        if ((await total()) >= 1000) break
        await page.locator('[data-testid="drive-sentinel"]').scrollIntoViewIfNeeded()
        await page.waitForTimeout(150)
      }
      assert((await total()) === 1000, `all 1,000 entries listed once (${await total()})`)
      // Only the cards in and near the view are drawn, and scrolling to the
      // end draws the last ones.
      const drawn = await page.locator('[data-drive-item="file"]').count()
      assert(drawn > 0 && drawn < 200, `only visible cards drawn (${drawn})`)
      // The keyboard walks past the drawn part: the entry it lands on is drawn and selected.
      await page.locator('[data-drive-item="file"]').first().click()
      for (let i = 0; i < 12; i++) await page.keyboard.press('ArrowDown')
      const chosen = page.locator('[data-drive-item="file"][data-selected="true"]')
      assert((await chosen.count()) === 1 && (await chosen.isVisible()), 'the entry the arrows reached is drawn, selected and in view')
      await page.keyboard.press('Escape')
      await page.locator('[data-drive-workspace]').evaluate((el) => (el.scrollTop = el.scrollHeight))
      await page.locator('[data-drive-name]', { hasText: /^entry-.*999\./ }).first().waitFor()
      const names = await page.locator('[data-drive-item="file"] [data-drive-name]').allTextContents()
      assert(new Set(names).size === names.length, 'no card drawn twice')
      const log = await harness(serviceUrl, 'GET', 'requests')
      const pages = log.requests.filter((r) => r.path === `${P}drive/entries` && /page=(\d+)/.test(r.query) && r.query.includes('parent_id'))
      assert(pages.length >= 20 && pages.length <= 24, `one request per page (${pages.length})`)

      // Favorites was loaded once; opening it again shows it at once. Its
      // entries are marked as favourites whether or not the answer says so.
      await page.locator('[data-section="favorites"]').click()
      await card(page, 'notes.txt').locator('[data-favourite-mark]').waitFor()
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

      // A long name with markup and a right-to-left mark is text in every dialog.
      const hostileCard = page.locator('[data-drive-item="file"]', { has: page.locator('[data-drive-name]', { hasText: 'onerror' }) })
      await hostileCard.click({ button: 'right' })
      await page.locator('[data-menu-item="move"]').click()
      assert((await page.getByTestId('move-subtitle').textContent()).startsWith(HOSTILE), 'the move dialog names it as text')
      await page.keyboard.press('Escape')
      await hostileCard.click({ button: 'right' })
      await page.locator('[data-menu-item="rename"]').click()
      assert((await page.locator('[data-rename-row]').first().textContent()).includes(HOSTILE), 'the rename preview names it as text')
      const box = await page.getByTestId('batch-rename').locator('> div').boundingBox()
      const row = await page.locator('[data-rename-row]').first().boundingBox()
      assert(row.x + row.width <= box.x + box.width + 1, 'the long name stays inside the dialog')
      await page.keyboard.press('Escape')
      await hostileCard.click({ button: 'right' })
      await page.locator('[data-menu-item="delete"]').click()
      assert((await page.getByTestId('delete-confirm-text').textContent()).includes(HOSTILE), 'the delete question names it as text')
      await page.keyboard.press('Escape')
      assert((await page.evaluate(() => window.__pwned)) === undefined && (await page.locator('img[src="x"]').count()) === 0, 'no markup from the name ran in any dialog')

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

  await scenario('drive: new folder, numbered batch rename, a two-entry move in one request, no move into itself, a refused name keeps its dialog', async () => {
    await harness(serviceUrl, 'POST', 'reset', {})
    const seeded = await harness(serviceUrl, 'POST', 'seed', {
      user: { email: 'e2e-ops@korvantis.test', password: 'e2e-ops-pw' },
      entries: [
        { name: 'Outer', children: [{ name: 'Inner', children: [{ name: 'Deepest', children: [] }] }, { name: 'deep-note.txt', content: 'n' }] },
        { name: 'Target', children: [] },
        { name: 'a.jpg', content: 'a' },
        { name: 'b.png', content: 'b' },
        { name: 'c.txt', content: 'c' },
      ],
    })
    await withBrowser(async (context) => {
      const page = await signedInPage(context, seeded)
      await card(page, 'Outer').waitFor()

      // A new folder through its dialog.
      await page.getByTestId('new-folder').click()
      await page.getByTestId('new-folder-name').fill('  Fresh  ')
      await page.keyboard.press('Enter')
      await card(page, 'Fresh').waitFor()
      const root = await api(seeded, 'GET', 'drive/entries')
      assert(root.body.folders.some((f) => f.name === 'Fresh'), 'the service has the new folder, its name trimmed')
      // A name the service refuses keeps the dialog open with its reason.
      await harness(serviceUrl, 'POST', 'faults', { method: 'POST', path: `${P}drive/folders`, status: 422, body: { message: 'That name is taken.' }, times: 1 })
      await page.getByTestId('new-folder').click()
      await page.getByTestId('new-folder-name').fill('Fresh')
      await page.getByTestId('new-folder-create').click()
      await page.getByTestId('new-folder-error').filter({ hasText: 'That name is taken.' }).waitFor()
      assert(await page.getByTestId('new-folder-modal').isVisible(), 'the dialog stays open')
      await page.keyboard.press('Escape')

      // Three files renamed with numbering from 9: one request, every row.
      await card(page, 'a.jpg').click()
      await card(page, 'c.txt').click({ modifiers: ['Shift'] })
      await page.getByTestId('selection-bar').waitFor()
      assert((await page.getByTestId('selection-count').textContent()).includes('3 items selected'), 'the bar counts the selection')
      await page.locator('[data-selection-action="rename"]').click()
      await page.locator('[data-field="start"]').fill('9')
      await page.getByTestId('batch-rename-apply').click()
      await card(page, 'Item_011.txt').waitFor()
      const renamed = (await api(seeded, 'GET', 'drive/entries')).body.files.map((f) => f.name).sort()
      assert(JSON.stringify(renamed) === JSON.stringify(['Item_009.jpg', 'Item_010.png', 'Item_011.txt']), `numbered on the service: ${renamed}`)

      // The move dialog: the moved folder and everything below it cannot be chosen.
      await card(page, 'Outer').click({ button: 'right' })
      await page.locator('[data-menu-item="move"]').click()
      await page.getByTestId('move-modal').waitFor()
      const outerRow = page.locator(`[data-move-target="${seeded.ids.Outer}"]`)
      assert((await outerRow.getAttribute('data-disabled')) === 'true', 'the folder itself is not a target')
      await outerRow.locator('[data-move-toggle]').click()
      await page.locator(`[data-move-target="${seeded.ids['Outer/Inner']}"]`).locator('[data-move-toggle]').click()
      await page.locator(`[data-move-target="${seeded.ids['Outer/Inner/Deepest']}"]`).click()
      assert((await page.locator(`[data-move-target="${seeded.ids['Outer/Inner/Deepest']}"]`).getAttribute('data-disabled')) === 'true', 'a folder below it is not a target')
      assert(!(await page.getByTestId('move-destination').textContent()).includes('Deepest'), 'choosing a disabled row changes nothing')
      await page.getByTestId('move-search').fill('deep')
      await page.locator('[data-move-row][data-disabled="true"]', { hasText: 'Deepest' }).waitFor()
      await page.keyboard.press('Escape')
      await page.getByTestId('move-modal').waitFor({ state: 'detached' })

      // Two entries moved through the dialog cost one move request.
      await card(page, 'Item_009.jpg').click()
      await card(page, 'Fresh').click({ modifiers: ['Control'] })
      await harness(serviceUrl, 'DELETE', 'requests')
      await page.locator('[data-selection-action="move"]').click()
      await page.getByTestId('move-search').fill('targ')
      await page.locator('[data-move-row]', { hasText: 'Target' }).click()
      assert((await page.getByTestId('move-destination').textContent()).includes('Target'), 'the destination names the chosen folder')
      await page.getByTestId('move-here').click()
      await page.getByTestId('move-modal').waitFor({ state: 'detached' })
      await card(page, 'Fresh').waitFor({ state: 'detached' })
      const moves = (await harness(serviceUrl, 'GET', 'requests')).requests.filter((r) => r.path === `${P}drive/move`)
      assert(moves.length === 1, `one move request for two entries (${moves.length})`)
      const target = (await api(seeded, 'GET', `drive/entries?parent_id=${seeded.ids.Target}`)).body
      assert(target.folders.some((f) => f.name === 'Fresh') && target.files.some((f) => f.name === 'Item_009.jpg'), 'both are in Target on the service')

      // The tray asks the window to show a file: its folder opens with the
      // file selected, and quick look opens on it.
      await page.locator('[data-section="trash"]').click()
      await page.locator('[data-testid="drive-empty"][data-empty-kind="trash"]').waitFor()
      await page.evaluate((id) => window.__KORVANTIS_EVENTS__.emit('menu-show-file', { id }), seeded.ids['Outer/deep-note.txt'])
      await page.locator('[data-testid="quick-look"] [data-testid="ql-name"]', { hasText: 'deep-note.txt' }).waitFor()
      await page.keyboard.press('Escape')
      await page.getByTestId('quick-look').waitFor({ state: 'detached' })
      await page.locator('[data-drive-crumb-idx="1"]', { hasText: 'Outer' }).waitFor()
      await card(page, 'deep-note.txt').and(page.locator('[data-selected="true"]')).waitFor()

      // Dropped on the tree's My Drive row, it moves to the root.
      await card(page, 'deep-note.txt').dragTo(page.locator('[data-tree-node][data-section="drive"]'))
      await card(page, 'deep-note.txt').waitFor({ state: 'detached' })
      const atRoot = (await api(seeded, 'GET', 'drive/entries')).body.files.map((f) => f.name)
      assert(atRoot.includes('deep-note.txt'), `moved to the root on the service: ${atRoot}`)

      // A folder's Configure Sync Pairs opens the sync settings with a pair
      // for that folder waiting to be completed.
      await page.locator('[data-drive-crumb-idx="0"]').click()
      await card(page, 'Target').click({ button: 'right' })
      await page.locator('[data-menu-item="sync-pairs"]').click()
      await page.locator('[data-testid="settings-modal"][data-tab="sync"]').waitFor()
      if (await page.getByTestId('settings-sync-turn-on').isVisible()) await page.getByTestId('settings-sync-turn-on').click()
      await page.getByTestId('settings-pair-form').waitFor()
      const remote = await page.getByTestId('settings-pair-remote-select').getAttribute('data-value')
      assert(remote === String(seeded.ids.Target), `the pair's drive folder is the one clicked (${remote})`)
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
      // The service logs when a request arrived and how long it took.
      const spans = previews.map((r) => [Date.parse(r.at), Date.parse(r.at) + r.duration_ms])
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

import { beforeEach, describe, expect, it } from 'vitest'
import { filterRequests, formForCreate, formForEdit, fromLocalInput, requestBody, requestStats, toLocalInput, type FileRequest } from '../../lib/requests/fileRequests'
import { wireId } from '../../stores/drive'
import { serviceSuite } from '../../testing/suite'
import { settle, until } from '../../testing/waitFor'
import FileRequestModal from './FileRequestModal.vue'
import FileRequestsView from './FileRequestsView.vue'

const MIB = 1_048_576
const base: FileRequest = { id: 1, slug: 's', name: 'Invoices', drive_entry_id: 9, status: 'active' }

describe('file request rules', () => {
  const withTz = (tz: string, run: () => void) => {
    const before = process.env.TZ
    process.env.TZ = tz
    try {
      run()
    } finally {
      process.env.TZ = before
    }
  }

  it('an edited request shows its deadline in local time and, saved unchanged, sends the same instant', () => {
    for (const tz of ['America/New_York', 'Asia/Kolkata', 'UTC']) {
      withTz(tz, () => {
        // One instant next to a change of daylight saving time in New York.
        for (const iso of ['2026-03-08T06:30:00.000Z', '2026-11-20T23:45:00.000Z']) {
          const form = formForEdit({ ...base, expires_at: iso })
          expect(form.deadline).toBe(toLocalInput(iso))
          expect(requestBody(form, true, wireId).expires_at).toBe(iso)
        }
      })
    }
    withTz('America/New_York', () => expect(toLocalInput('2026-03-08T06:30:00Z')).toBe('2026-03-08T01:30'))
    expect(fromLocalInput('not a date')).toBeNull()
  })

  it.each([
    ['not a whole MiB', 1_500_000, 1_500_000],
    ['ten MiB', 10 * MIB, 10 * MIB],
  ])('an edited size limit of %s is sent back as it was', (_, bytes, sent) => {
    const form = formForEdit({ ...base, max_file_size: bytes })
    expect(form.sizeLimitOn).toBe(true)
    expect(requestBody(form, true, wireId).max_file_size).toBe(sent)
  })

  it.each([
    ['editing, everything off', true, {}, { clear_password: true, clear_expires_at: true, clear_max_uploads: true, clear_max_file_size: true }],
    ['creating, everything off', false, {}, { folder_id: 9 }],
    ['editing, password on and left empty', true, { passwordOn: true, password: '' }, { clear_expires_at: true, clear_max_uploads: true, clear_max_file_size: true }],
    ['editing, a new password and limits', true, { passwordOn: true, password: 'pw', uploadLimitOn: true, uploadLimit: 3 }, { password: 'pw', max_uploads: 3, clear_expires_at: true, clear_max_file_size: true }],
    ['creating into a new folder inside another', false, { mode: 'new', newFolderName: ' Receipts ', newFolderParent: '12', title: '' }, { new_folder_name: 'Receipts', parent_folder_id: 12, name: 'Receipts' }],
  ] as const)('%s', (_, editing, change, extra) => {
    const form = { ...formForCreate({ id: 9, name: 'Invoices' }, null, ' - File Request'), ...change }
    const body = requestBody(form, editing, wireId)
    const { name, description, require_uploader_info, subfolder_per_upload, ...rest } = body
    expect(rest).toEqual(Object.fromEntries(Object.entries(extra).filter(([k]) => k !== 'name')))
    expect({ description, require_uploader_info, subfolder_per_upload }).toEqual({ description: null, require_uploader_info: false, subfolder_per_upload: false })
    expect(name).toBe('name' in extra ? extra.name : 'Invoices - File Request')
  })

  it('an active request past its deadline is expired and counts as closed; search ignores case across fields', () => {
    const now = Date.parse('2026-05-01T00:00:00Z')
    const list: FileRequest[] = [
      { ...base, id: 1, name: 'Open', upload_count: 2, total_uploaded_bytes: 100 },
      { ...base, id: 2, name: 'Late', expires_at: '2026-04-30T23:59:00Z', upload_count: 1, total_uploaded_bytes: 50 },
      { ...base, id: 3, name: 'Shut', status: 'inactive', folder_name: 'Tax Returns' },
      { ...base, id: 4, name: 'Soon', expires_at: '2026-05-02T00:00:00Z', description: 'please send TAX forms' },
    ]
    const ids = (rows: FileRequest[]) => rows.map((r) => r.id)
    expect(ids(filterRequests(list, 'active', '', now))).toEqual([1, 4])
    expect(ids(filterRequests(list, 'closed', '', now))).toEqual([2, 3])
    expect(ids(filterRequests(list, 'all', '  tax ', now))).toEqual([3, 4])
    expect(requestStats(list, now)).toEqual({ total: 4, open: 2, files: 3, bytes: 150 })
  })
})

const suite = serviceSuite()
let ids: Record<string, number>
let token: string

beforeEach(async () => {
  ;({ ids, token } = await suite.signIn({
    user: { email: 'requests@example.test', password: 'pw-requests-1' },
    entries: [{ name: 'Client Uploads', children: [] }, { name: 'Archive', children: [] }],
  }))
})

const q = (sel: string) => document.querySelector(sel) as HTMLElement | null
const typeIn = async (sel: string, text: string) => {
  const el = q(sel) as HTMLInputElement
  el.value = text
  el.dispatchEvent(new Event('input'))
  el.dispatchEvent(new Event('change'))
  await settle(0)
}
const listRequests = async () => ((await suite.service.call('GET', 'drive/requests', token)).body as { data: FileRequest[] }).data
const folderNames = async (parent?: number) =>
  ((await suite.service.call('GET', `drive/entries${parent ? `?parent_id=${parent}` : ''}`, token)).body as { data?: Array<{ name: string }>; folders?: Array<{ name: string }>; files?: Array<{ name: string }> })

/** Uploads one file at a request's public address, as its page's form does. */
async function uploadTo(slug: string, name: string, content: string, fields: Record<string, string> = {}) {
  const boundary = 'korvantis-test-boundary'
  const part = (headers: string, body: string) => `--${boundary}\r\n${headers}\r\n\r\n${body}\r\n`
  const body =
    Object.entries(fields).map(([k, v]) => part(`Content-Disposition: form-data; name="${k}"`, v)).join('') +
    part(`Content-Disposition: form-data; name="file"; filename="${name}"\r\nContent-Type: text/plain`, content) +
    `--${boundary}--\r\n`
  const r = await fetch(`${suite.service.url}/request/${slug}`, { method: 'POST', headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` }, body })
  return { status: r.status, body: await r.json() }
}

describe('file requests against the service', () => {
  it('a request made in the dialog accepts an upload at its public address into the chosen folder', async () => {
    const saved: FileRequest[] = []
    const wrapper = suite.mount(FileRequestModal, { show: true, preselectedFolder: { id: ids['Client Uploads'], name: 'Client Uploads' }, onSaved: (r: FileRequest) => void saved.push(r) })
    expect((q('[data-testid=request-title]') as HTMLInputElement).value).toBe('Client Uploads - File Request')
    ;(q('[data-toggle=passwordOn]') as HTMLInputElement).click()
    await settle(0)
    await typeIn('[data-testid=request-password]', 'drop-pw')
    q('[data-testid=request-save]')!.click()
    await until(() => saved.length === 1, 'the saved request')
    expect(wrapper.emitted('close')).toHaveLength(1)
    const [made] = await listRequests()
    expect(made).toMatchObject({ name: 'Client Uploads - File Request', drive_entry_id: ids['Client Uploads'], is_password_protected: true })

    expect((await uploadTo(made.slug, 'a.txt', 'x', { password: 'nope' })).status).toBe(403)
    expect((await uploadTo(made.slug, 'invoice.txt', 'sent by a client', { password: 'drop-pw' })).status).toBe(201)
    const inFolder = await folderNames(ids['Client Uploads'])
    expect(JSON.stringify(inFolder)).toContain('invoice.txt')
    expect((await listRequests())[0]).toMatchObject({ upload_count: 1, total_uploaded_bytes: 16 })
  })

  it('validates in order and keeps the dialog open; a new folder with no title names the request', async () => {
    const wrapper = suite.mount(FileRequestModal, { show: true })
    ;(q('[data-mode=new]') as HTMLElement).click()
    await settle(0)
    q('[data-testid=request-save]')!.click()
    await settle(0)
    expect(q('[data-testid=request-error]')!.textContent).toBe('Please enter a name for the new folder.')
    ;(q('[data-mode=existing]') as HTMLElement).click()
    await settle(0)
    await typeIn('[data-testid=request-title]', '   ')
    ;(q('[data-mode=new]') as HTMLElement).click()
    await settle(0)
    await typeIn('[data-testid=request-new-folder]', 'Vendor Receipts')
    q('[data-testid=request-save]')!.click()
    await until(() => !!wrapper.emitted('close'), 'the dialog to close')
    const [made] = await listRequests()
    expect(made.name).toBe('Vendor Receipts')
    expect(made.folder_name).toBe('Vendor Receipts')
  })

  it('a ticked deadline starts a week ahead and is sent; one left incomplete is refused, not dropped', async () => {
    const wrapper = suite.mount(FileRequestModal, { show: true, preselectedFolder: { id: ids.Archive, name: 'Archive' } })
    ;(q('[data-toggle=deadlineOn]') as HTMLInputElement).click()
    await settle(0)
    const field = q('[data-testid=request-deadline]') as HTMLInputElement
    const weekAhead = Date.now() + 7 * 24 * 3_600_000
    expect(Math.abs(new Date(field.value).getTime() - weekAhead)).toBeLessThan(120_000)
    await typeIn('[data-testid=request-deadline]', '')
    q('[data-testid=request-save]')!.click()
    await settle(0)
    expect(q('[data-testid=request-error]')!.textContent).toBe('Choose the date and time of the deadline, or untick Expiration Deadline.')
    expect(await listRequests()).toEqual([])
    await typeIn('[data-testid=request-deadline]', '2031-05-04T17:30')
    q('[data-testid=request-save]')!.click()
    await until(() => !!wrapper.emitted('close'), 'the dialog to close')
    const [made] = await listRequests()
    expect(new Date(made.expires_at!).getTime()).toBe(new Date(2031, 4, 4, 17, 30).getTime())
  })

  it.each([
    ['a refusal', async () => void (await suite.service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/requests', status: 422, body: { message: 'The name field is required.' } })), '', 'The name field is required.'],
    ['an overlong password', async () => {}, 'p'.repeat(256), 'The password may not be greater than 255 characters.'],
  ])('the service\'s message for %s shows and the dialog stays', async (_, prepare, password, text) => {
    await prepare()
    const wrapper = suite.mount(FileRequestModal, { show: true, preselectedFolder: { id: ids.Archive, name: 'Archive' } })
    if (password) {
      ;(q('[data-toggle=passwordOn]') as HTMLInputElement).click()
      await settle(0)
      await typeIn('[data-testid=request-password]', password)
    }
    q('[data-testid=request-save]')!.click()
    await until(() => !!q('[data-testid=request-error]'), 'the error line')
    expect(q('[data-testid=request-error]')!.textContent).toBe(text)
    expect(wrapper.emitted('close')).toBeUndefined()
    expect(await listRequests()).toEqual([])
  })

  it('the list view: stats, an edited limit kept as it was, close and re-open, delete after confirming', async () => {
    const made = (await suite.service.call('POST', 'drive/requests', token, { name: 'Receipts', folder_id: ids.Archive, max_file_size: 1_500_000, max_uploads: 5 })).body as { data: FileRequest }
    await suite.service.call('POST', 'drive/requests', token, { name: 'Old call', folder_id: ids['Client Uploads'], expires_at: new Date(Date.now() + 400).toISOString() })
    await uploadTo(made.data.slug, 'r.txt', 'twelve bytes')
    await settle(500)
    suite.mount(FileRequestsView)
    await until(() => !!q('[data-testid=requests-table]'), 'the list')
    const stat = (id: string) => q(`[data-stat=${id}] p:last-child`)!.textContent
    expect([stat('total'), stat('open'), stat('files'), stat('bytes')]).toEqual(['2', '1', '1', '12 B'])
    const row = (id: number | string) => q(`[data-request-id="${id}"]`)!
    expect(row(made.data.id).querySelector('[data-cell=badges]')!.textContent).toContain('1/5')
    const other = (await listRequests()).find((r) => r.name === 'Old call')!
    expect(row(other.id).querySelector('[data-cell=status]')!.textContent).toBe('Expired')
    ;(q('[data-tab=closed]') as HTMLElement).click()
    await settle(0)
    expect(document.querySelectorAll('[data-request-id]')).toHaveLength(1)
    ;(q('[data-tab=all]') as HTMLElement).click()
    await typeIn('[data-testid=requests-search]', 'archive')
    expect([...document.querySelectorAll('[data-request-id]')].map((r) => r.getAttribute('data-request-id'))).toEqual([String(made.data.id)])
    await typeIn('[data-testid=requests-search]', '')

    // Editing only the title leaves the size limit of 1,500,000 bytes alone.
    ;(row(made.data.id).querySelector('[data-action=edit]') as HTMLElement).click()
    await settle(0)
    await typeIn('[data-testid=request-title]', 'Receipts 2026')
    q('[data-testid=request-save]')!.click()
    await until(() => !q('[data-testid=file-request-modal]'), 'the dialog to close')
    const edited = (await listRequests()).find((r) => r.id === made.data.id)!
    expect(edited).toMatchObject({ name: 'Receipts 2026', max_file_size: 1_500_000, max_uploads: 5 })
    await until(() => row(made.data.id).textContent!.includes('Receipts 2026'), 'the row to change')

    ;(row(made.data.id).querySelector('[data-action=status]') as HTMLElement).click()
    await until(() => row(made.data.id).querySelector('[data-cell=status]')!.textContent === 'Closed', 'the request to close')
    expect((await uploadTo(made.data.slug, 'late.txt', 'x')).status).toBe(410)
    ;(row(made.data.id).querySelector('[data-action=status]') as HTMLElement).click()
    await until(() => row(made.data.id).querySelector('[data-cell=status]')!.textContent === 'Active', 'the request to re-open')

    const asked: string[] = []
    suite.bridge.answers['dialog.message'] = (args) => (asked.push(String(args.message)), true)
    ;(row(made.data.id).querySelector('[data-action=delete]') as HTMLElement).click()
    await until(() => !q(`[data-request-id="${made.data.id}"]`), 'the row to go')
    expect(asked).toEqual(['Are you sure you want to delete the file request "Receipts 2026"? The upload link will stop working.'])
    expect((await uploadTo(made.data.slug, 'gone.txt', 'x')).status).toBe(404)
  })

  it('a hostile name and description render as text; without requests the view offers to create one', async () => {
    const hostile = '<img src=x onerror=alert(1)>'
    suite.mount(FileRequestsView)
    await until(() => !!q('[data-testid=requests-empty]'), 'the empty state')
    expect(q('[data-testid=requests-empty]')!.textContent).toContain('No file requests configured yet')
    await suite.service.call('POST', 'drive/requests', token, { name: hostile, description: hostile, folder_id: ids.Archive })
    q('[data-testid=requests-refresh]')!.click()
    await until(() => !!q('[data-testid=requests-table]'), 'the list')
    expect(document.querySelector('img')).toBeNull()
    expect(q('[data-testid=requests-table] tbody')!.textContent).toContain(hostile)
    await typeIn('[data-testid=requests-search]', 'nothing like it')
    expect(q('[data-testid=requests-empty]')!.textContent).toContain('No matching file requests')
  })
})

import { beforeEach, describe, expect, it, vi } from 'vitest'
import { expiryChoiceFor, expiryFor, passwordReadyToSend, pickPublicLink, shareUpdateBody, type Share } from '../../lib/share/shareLink'
import { STORAGE_KEYS } from '../../lib/storage'
import { serviceSuite } from '../../testing/suite'
import { countRequests, settle, until } from '../../testing/waitFor'
import ShareModal from './ShareModal.vue'

const HOUR = 3_600_000

describe('share link rules', () => {
  const now = Date.parse('2026-03-10T12:00:00Z')
  it.each([
    [20, '24h'],
    [25, '24h'],
    [26, '7d'],
    [100, '7d'],
    [169, '7d'],
    [500, '30d'],
    [-5, '24h'],
  ])('a link expiring in %i hours shows %s', (hours, choice) => {
    expect(expiryChoiceFor(new Date(now + hours * HOUR).toISOString(), now)).toBe(choice)
  })

  it('no or an unreadable expiry is "never"; choices count calendar days in local time', () => {
    expect(expiryChoiceFor(null, now)).toBe('never')
    expect(expiryChoiceFor('soon', now)).toBe('never')
    expect(expiryFor('never', now)).toBeNull()
    expect(Date.parse(expiryFor('24h', now)!) - now).toBe(24 * HOUR)
    const week = new Date(now)
    week.setDate(week.getDate() + 7)
    expect(expiryFor('7d', now)).toBe(week.toISOString())
  })

  it('the public link is the first live share that is not for a particular user', () => {
    const shares: Share[] = [
      { id: 1, token: 'user-share', user_id: 7 },
      { id: 2, token: 'disabled', is_active: false },
      { id: 3, token: '' },
      { id: 4, token: 'public-a' },
      { id: 5, token: 'public-b' },
    ]
    expect(pickPublicLink(shares)?.id).toBe(4)
    expect(pickPublicLink(shares.slice(0, 3))).toBeNull()
  })

  it.each([
    [{ passwordOn: true, password: ' abcd ' }, { password: 'abcd' }],
    [{ passwordOn: true, password: '   ' }, {}],
    [{ passwordOn: false, password: 'left over' }, { remove_password: true }],
  ])('an update with %o sends the password fields %o', (state, fields) => {
    expect(shareUpdateBody({ expiry: 'never', ...state }, 0)).toEqual({ permission: 'view', expires_at: null, ...fields })
  })

  it('a typed password is sent once it is cleared or has four characters', () => {
    expect(['', 'ab', 'abc', ' abc ', 'abcd'].map(passwordReadyToSend)).toEqual([true, false, false, false, true])
  })
})

const suite = serviceSuite()
let ids: Record<string, number>

beforeEach(async () => {
  ;({ ids } = await suite.signIn({
    user: { email: 'share@example.test', password: 'pw-share-1' },
    entries: [
      { name: 'Plans', children: [{ name: 'inner.txt', content: 'inside' }] },
      { name: 'report.txt', content: 'quarterly numbers' },
      { name: '<img src=x onerror=alert(1)>.txt', content: 'hostile' },
    ],
  }))
})

const open = (entry: { id: number; name: string; type?: string }) => suite.mount(ShareModal, { file: entry, show: true })
const q = (testid: string) => document.querySelector(`[data-testid=${testid}]`) as HTMLElement | null
const addressShown = () => (q('share-url') as HTMLInputElement | null)?.value ?? ''
const tokenOf = (address: string) => address.split('/s/')[1]
const count = (method: string, path: string) => countRequests(suite.service, method, path)
async function publicPage(token: string, password?: string) {
  const r = await fetch(`${suite.service.url}/s/${token}`, password === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password }) })
  return { status: r.status, text: await r.text() }
}
const linkReady = () => until(() => addressShown().startsWith(`${suite.service.url}/s/`), 'the share link')

describe('ShareModal against the service', () => {
  it('makes a public link on opening that the service serves; opening again finds the same link', async () => {
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await linkReady()
    const address = addressShown()
    expect(await count('POST', '/api/client/v1/drive/share')).toBe(1)
    expect(await publicPage(tokenOf(address))).toEqual({ status: 200, text: 'quarterly numbers' })
    expect(q('share-active')?.textContent).toBe('Active')
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await linkReady()
    expect(addressShown()).toBe(address)
    expect(await count('POST', '/api/client/v1/drive/share')).toBe(1)
  })

  it('a password protects the link after the pause; short texts are not sent; switching it off opens the link again', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await linkReady()
    const token = tokenOf(addressShown())
    q('share-password-switch')!.click()
    await settle(0)
    const field = q('share-password') as HTMLInputElement
    for (const text of ['a', 'ab']) {
      field.value = text
      field.dispatchEvent(new Event('input'))
      await vi.advanceTimersByTimeAsync(200)
    }
    await vi.advanceTimersByTimeAsync(600)
    await settle()
    expect(await count('PUT', '/api/client/v1/drive/share/*')).toBe(0)
    field.value = 'open sesame'
    field.dispatchEvent(new Event('input'))
    await vi.advanceTimersByTimeAsync(499)
    expect(await count('PUT', '/api/client/v1/drive/share/*')).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    await until(async () => (await publicPage(token)).status === 401, 'the password to take effect')
    expect((await publicPage(token, 'wrong one')).status).toBe(403)
    expect(await publicPage(token, 'open sesame')).toEqual({ status: 200, text: 'quarterly numbers' })

    q('share-password-switch')!.click()
    await until(async () => (await publicPage(token)).status === 200, 'the password to be removed')
    expect(q('share-password')).toBeNull()
  })

  it('an expiry choice reaches the service and is shown again on reopening; once passed the link is refused', async () => {
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await linkReady()
    const token = tokenOf(addressShown())
    ;(document.querySelector('[data-expiry="7d"]') as HTMLElement).click()
    await until(async () => (await count('PUT', '/api/client/v1/drive/share/*')) === 1, 'the update')
    await until(() => !q('share-saving'), 'saving to end')
    expect((await publicPage(token)).status).toBe(200)
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await linkReady()
    expect(document.querySelector('[data-expiry="7d"]')?.getAttribute('aria-pressed')).toBe('true')

    ;(document.querySelector('[data-expiry="24h"]') as HTMLElement).click()
    await until(async () => (await count('PUT', '/api/client/v1/drive/share/*')) === 2, 'the second update')
    const bearer = localStorage.getItem(STORAGE_KEYS.token)
    const listed = (await suite.service.call('GET', `drive/entries/${ids['report.txt']}/shares`, bearer)).body as { shares: Share[] }
    expect(Math.abs(Date.parse(listed.shares[0].expires_at!) - Date.now() - 24 * HOUR)).toBeLessThan(60_000)
    // A day passes: the service's own record of the expiry moves into the past.
    await suite.service.call('PUT', `drive/share/${listed.shares[0].id}`, bearer, { expires_at: new Date(Date.now() - 1000).toISOString() })
    const refused = await publicPage(token)
    expect([refused.status, JSON.parse(refused.text).message]).toEqual([410, 'This link has expired.'])
  })

  it('revoking takes two clicks; one click alone disarms after 3.5 s; the old address then answers as revoked', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await linkReady()
    const token = tokenOf(addressShown())
    q('share-revoke')!.click()
    await settle(0)
    expect(q('share-revoke')!.textContent!.trim()).toBe('Confirm Revoke?')
    await vi.advanceTimersByTimeAsync(3500)
    expect(q('share-revoke')!.textContent!.trim()).toBe('Revoke Link')
    expect(await count('DELETE', '/api/client/v1/drive/share/*')).toBe(0)

    q('share-revoke')!.click()
    await settle(0)
    q('share-revoke')!.click()
    await until(() => !!q('share-revoked'), 'the revoked panel')
    expect(q('share-revoked')!.textContent).toContain('Public Link Revoked')
    const old = await publicPage(token)
    expect([old.status, JSON.parse(old.text).message]).toEqual([404, 'This link does not exist or was revoked.'])

    q('share-create')!.click()
    await linkReady()
    expect(tokenOf(addressShown())).not.toBe(token)
    expect((await publicPage(tokenOf(addressShown()))).status).toBe(200)
  })

  it('a new token replaces the address: the old one stops working, the new one works', async () => {
    open({ id: ids.Plans, name: 'Plans', type: 'folder' })
    await linkReady()
    expect(q('share-modal')!.textContent).toContain('Share Folder')
    const before = tokenOf(addressShown())
    q('share-reroll')!.click()
    await until(() => tokenOf(addressShown()) !== before, 'the new token')
    expect((await publicPage(before)).status).toBe(404)
    const page = await publicPage(tokenOf(addressShown()))
    expect(JSON.parse(page.text).children.map((c: { name: string }) => c.name)).toEqual(['inner.txt'])
  })

  it('the QR code shows the link and hides again', async () => {
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await linkReady()
    expect(q('share-qr')).toBeNull()
    q('share-qr-toggle')!.click()
    await settle(0)
    expect(q('share-qr')!.querySelector('svg')?.getAttribute('viewBox')).toBe('0 0 144 144')
    expect(q('share-qr-toggle')!.textContent!.trim()).toBe('Hide')
    q('share-qr-toggle')!.click()
    await settle(0)
    expect(q('share-qr')).toBeNull()
  })

  it('copies the address and says so for two seconds', async () => {
    const writes: string[] = []
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (s: string) => void writes.push(s) } })
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await linkReady()
    q('share-copy')!.click()
    await settle(0)
    expect(writes).toEqual([addressShown()])
    expect(q('share-copy')!.textContent).toContain('Copied!')
    await vi.advanceTimersByTimeAsync(2000)
    expect(q('share-copy')!.textContent).toContain('Copy')
  })

  it.each([
    ['the service refuses the listing', () => suite.service.harness.addFault({ method: 'GET', path: '/api/client/v1/drive/entries/*/shares', status: 503, body: { message: 'Sharing is paused.' } }), 'Sharing is paused.'],
    ['the link cannot be made, without a message', () => suite.service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/share', status: 500, body: {} }), 'Failed to initialize share link.'],
  ])('when %s the banner says why, can be dismissed, and the dialog stays', async (_, fault, text) => {
    await fault()
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await until(() => !!q('share-error'), 'the error banner')
    expect(q('share-error')!.textContent!.trim()).toBe(text)
    q('share-error-dismiss')!.click()
    await settle(0)
    expect(q('share-error')).toBeNull()
    expect(q('share-modal')).not.toBeNull()
  })

  it.each([
    ['moved to the trash', { permanent: false }, 'Items in the trash cannot be shared.'],
    ['deleted for good', { permanent: true }, 'Entry not found.'],
  ])('an entry %s meanwhile shows the service message; a hostile name is shown as text', async (_, how, text) => {
    const name = '<img src=x onerror=alert(1)>.txt'
    const token = localStorage.getItem(STORAGE_KEYS.token)
    expect((await suite.service.call('DELETE', 'drive/entries', token, { ids: [ids[name]], ...how })).status).toBe(200)
    open({ id: ids[name], name, type: 'file' })
    await until(() => !!q('share-error'), 'the error banner')
    expect(q('share-error')!.textContent!.trim()).toBe(text)
    expect(q('share-entry-name')!.textContent).toBe(name)
    expect(document.querySelector('img')).toBeNull()
  })

  it('an update the service refuses is only logged, without the password, and the dialog keeps its values', async () => {
    open({ id: ids['report.txt'], name: 'report.txt', type: 'file' })
    await linkReady()
    await suite.service.harness.addFault({ method: 'PUT', path: '/api/client/v1/drive/share/*', status: 422, body: { message: 'The password is too long.' } })
    ;(document.querySelector('[data-expiry="30d"]') as HTMLElement).click()
    await until(async () => (await count('PUT', '/api/client/v1/drive/share/*')) === 1, 'the update')
    await until(() => !q('share-saving'), 'saving to end')
    expect(q('share-error')).toBeNull()
    expect(document.querySelector('[data-expiry="30d"]')?.getAttribute('aria-pressed')).toBe('true')
    expect(vi.mocked(console.error).mock.calls.some((c) => c[0] === 'Failed to update share settings:')).toBe(true)

    // A refused password: what is logged names the failure, never the password.
    const password = 'p'.repeat(256)
    q('share-password-switch')!.click()
    await settle(0)
    const field = q('share-password') as HTMLInputElement
    field.value = password
    field.dispatchEvent(new Event('input'))
    await until(async () => (await count('PUT', '/api/client/v1/drive/share/*')) === 2, 'the password update')
    await until(() => !q('share-saving'), 'saving to end')
    expect(q('share-error')).toBeNull()
    expect((q('share-password') as HTMLInputElement).value).toBe(password)
    expect(JSON.stringify(vi.mocked(console.error).mock.calls)).not.toContain('ppppppppp')
  })

  it('an answer for an entry the dialog has moved away from is dropped', async () => {
    await suite.service.harness.addFault({ method: 'GET', path: `/api/client/v1/drive/entries/${ids.Plans}/shares`, latency_ms: 400, times: 1 })
    const w = open({ id: ids.Plans, name: 'Plans', type: 'folder' })
    await settle(50)
    await w.setProps({ file: { id: ids['report.txt'], name: 'report.txt', type: 'file' } })
    await linkReady()
    const reportToken = tokenOf(addressShown())
    await settle(600)
    expect(tokenOf(addressShown())).toBe(reportToken)
    expect(q('share-entry-name')!.textContent).toBe('report.txt')
    expect((await publicPage(reportToken)).text).toBe('quarterly numbers')
  })
})

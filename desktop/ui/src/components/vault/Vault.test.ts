import { beforeEach, describe, expect, it, vi } from 'vitest'
import { pressBackspace, pressDigit, startKeypad, type KeypadState } from '../../lib/vault/keypad'
import { useDriveStore } from '../../stores/drive'
import { scriptBiometry, type ScriptedBiometry } from '../../testing/scriptedBiometry'
import { serviceSuite } from '../../testing/suite'
import { settle, until } from '../../testing/waitFor'
import VaultLockModal from './VaultLockModal.vue'
import VaultSettingsCard from './VaultSettingsCard.vue'

function typeKeys(state: KeypadState, keys: string) {
  const submits: string[] = []
  for (const k of keys) {
    if (k === '<') state = pressBackspace(state)
    else {
      const r = pressDigit(state, k)
      state = r.state
      if (r.submit) submits.push(r.submit)
    }
  }
  return { state, submits }
}

describe('the keypad', () => {
  it.each([
    ['unlock', '12345', { pin: '1234', confirming: false }, ['unlock']],
    ['setup', '1234', { pin: '1234', confirming: true }, []],
    ['setup', '12341235', { pin: '1234', confirm: '1235', confirming: true }, ['setup']],
    // Backspace on an empty confirmation goes back with the PIN kept; digits wait for a free place.
    ['setup', '1234<9<5', { pin: '1235', confirm: '', confirming: true }, []],
    ['setup', '12<<<3', { pin: '3', confirming: false }, []],
    ['unlock', '1a2.3', { pin: '123' }, []],
  ] as const)('in %s mode, typing "%s" gives %o', (mode, keys, expected, submits) => {
    const out = typeKeys(startKeypad(mode), keys)
    expect(out.state).toMatchObject(expected)
    expect(out.submits).toEqual(submits)
  })
})

const suite = serviceSuite({ identifier: 'com.belcomare.korvantis.desktop', vault: { envelopeSalt: 'marquette_ocher_lid_spindrel_wave_2m8x', passwordPrefix: 'harbor_lantern_quill_moss_ferns_' } })
let token: string
let bio: ScriptedBiometry

beforeEach(async () => {
  ;({ token } = await suite.signIn({ user: { email: 'keypad@example.test', password: 'pw-keypad-1' }, entries: [{ name: 'secret.txt', content: 's' }] }))
  bio = scriptBiometry(suite.bridge, { isAvailable: false, biometryType: 0, reason: 'no-finger' })
})

const q = (sel: string) => document.querySelector(sel) as HTMLElement | null
const key = (k: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }))
const clickKeys = async (keys: string) => {
  for (const k of keys) q(`[data-key="${k === '<' ? 'backspace' : k}"]`)!.click()
  await settle(0)
}
let wrapper: ReturnType<typeof suite.mount>
const openKeypad = () => (wrapper = suite.mount(VaultLockModal, { show: true }))
const vaultIsOpen = async () => (await suite.service.call('GET', 'drive/entries?view=vault', token)).status === 200

describe('VaultLockModal against the service', () => {
  it('sets up a PIN typed twice; a mismatch starts over', async () => {
    openKeypad()
    await settle(0)
    expect(q('[data-testid=vault-lock-modal]')!.dataset.mode).toBe('setup')
    expect(q('[data-testid=vault-empty-cell]')).not.toBeNull()
    await clickKeys('1234')
    expect(q('[data-testid=vault-title]')!.textContent).toBe('Confirm Vault PIN')
    await clickKeys('1235')
    expect(q('[data-testid=vault-error]')!.textContent).toBe('PINs do not match. Try again.')
    expect([q('[data-testid=vault-title]')!.textContent, q('[data-testid=vault-dots]')!.dataset.filled]).toEqual(['Set Up Vault PIN', '0'])
    await clickKeys('24682468')
    await until(() => !!wrapper!.emitted('unlocked'), 'the vault to open')
    expect(wrapper!.emitted('close')).toHaveLength(1)
    expect(await vaultIsOpen()).toBe(true)
  })

  it('unlocks by keyboard; a wrong PIN shows the service message, clears and shakes; other keys do nothing', async () => {
    await suite.service.call('POST', 'drive/vault/setup', token, { pin: '2580' })
    await suite.service.call('POST', 'drive/vault/lock', token)
    useDriveStore().vaultHasPin = true
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    openKeypad()
    await settle(0)
    expect(q('[data-testid=vault-lock-modal]')!.dataset.mode).toBe('unlock')
    for (const k of 'x1Tab') key(k)
    await settle(0)
    expect(q('[data-testid=vault-dots]')!.dataset.filled).toBe('1')
    for (const k of '111') key(k)
    await until(() => !!q('[data-testid=vault-error]'), 'the refusal')
    expect(q('[data-testid=vault-error]')!.textContent).toBe('Invalid Vault PIN')
    expect(q('[data-testid=vault-dots]')!.dataset.filled).toBe('0')
    expect(q('[role=dialog]')!.className).toContain('-translate-x-2')
    await vi.advanceTimersByTimeAsync(500)
    expect(q('[role=dialog]')!.className).not.toContain('-translate-x-2')
    key('2')
    await settle(0)
    expect(q('[data-testid=vault-error]')).toBeNull()
    for (const k of '580') key(k)
    await until(() => !!wrapper!.emitted('unlocked'), 'the vault to open')
    expect(await vaultIsOpen()).toBe(true)
    key('Escape')
    expect(wrapper!.emitted('close')!.length).toBeGreaterThanOrEqual(1)
  })

  it('after too many wrong PINs the service wait is shown as the service words it', async () => {
    await fetch(`${suite.service.url}/__test/config`, { method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ vault: { max_attempts: 2, lockout_ms: 60_000 } }) })
    await suite.service.call('POST', 'drive/vault/setup', token, { pin: '2580' })
    await suite.service.call('POST', 'drive/vault/lock', token)
    useDriveStore().vaultHasPin = true
    openKeypad()
    await settle(0)
    await clickKeys('0000')
    await until(() => q('[data-testid=vault-error]')?.textContent === 'Invalid Vault PIN', 'the first refusal')
    await clickKeys('0000')
    await until(() => /Too many incorrect PIN attempts\. Try again in \d+ seconds\./.test(q('[data-testid=vault-error]')?.textContent ?? ''), 'the wait')
  })

  it('with biometrics enrolled, unlock mode offers them; the scripted check gives the PIN and opens the vault', async () => {
    await suite.service.call('POST', 'drive/vault/setup', token, { pin: '2580' })
    await suite.service.call('POST', 'drive/vault/lock', token)
    bio.status = { isAvailable: true, biometryType: 2 }
    bio.items.set('com.belcomare.korvantis.desktop\u0000vault_pin', '2580')
    useDriveStore().vaultHasPin = true
    openKeypad()
    await until(() => !!q('[data-testid=vault-bio-key]'), 'the fingerprint key')
    expect(q('[data-testid=vault-bio-key]')!.getAttribute('title')).toBe('Unlock with Fingerprint')
    // Cancelled: nothing is said, the keypad stays.
    q('[data-testid=vault-bio-button]')!.click()
    await settle(50)
    expect([q('[data-testid=vault-error]'), wrapper!.emitted('unlocked')]).toEqual([null, undefined])
    // Refused: the keypad says why in the user's words, and stays.
    bio.outcomes = ['biometryNoMatch: The finger did not match an enrolled fingerprint']
    q('[data-testid=vault-bio-button]')!.click()
    await until(() => !!q('[data-testid=vault-error]'), 'the refusal')
    expect(q('[data-testid=vault-error]')!.textContent).toBe('Fingerprint not recognized. Try again.')
    expect(wrapper!.emitted('unlocked')).toBeUndefined()
    bio.outcomes = [null]
    q('[data-testid=vault-bio-key]')!.click()
    await until(() => !!wrapper!.emitted('unlocked'), 'the vault to open')
    expect(await vaultIsOpen()).toBe(true)
  })
})

describe('VaultSettingsCard', () => {
  const mountCard = () => suite.mount(VaultSettingsCard)
  const fill = async (values: Record<string, string>) => {
    for (const [field, value] of Object.entries(values)) {
      const el = q(`[data-field=${field}]`) as HTMLInputElement
      el.value = value
      el.dispatchEvent(new Event('input'))
    }
    await settle(0)
  }

  it.each([
    [{ new: '12', confirm: '12' }, 'PIN must be 4 digits.'],
    [{ new: '12a4', confirm: '12a4' }, 'PIN must contain only numbers.'],
    [{ new: '1234', confirm: '1243' }, 'PINs do not match.'],
  ])('the set-up form with %o says "%s"', async (values, text) => {
    mountCard()
    q('[data-testid=vault-card-pin-toggle]')!.click()
    await settle(0)
    await fill(values)
    q('[data-testid=vault-card-save]')!.click()
    await settle(0)
    expect(q('[data-testid=vault-card-error]')!.textContent).toBe(text)
  })

  it('sets up, locks now, and a lock the service refuses shows its message with the vault still unlocked', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    mountCard()
    await settle(0)
    expect(q('[data-testid=vault-card-status]')!.textContent!.trim()).toBe('Not Set Up')
    // No biometry on this desktop: the switch is shown, off and disabled, with the reason.
    expect(q('[data-testid=vault-card-bio-switch]')!.hasAttribute('disabled')).toBe(true)
    expect(q('[data-testid=vault-card-bio-switch]')!.getAttribute('title')).toBe('Biometrics Unavailable')
    expect(q('[data-testid=vault-card-bio-desc]')!.textContent!.trim()).toBe('Biometric authentication is not available on this device.')
    expect(q('[data-testid=vault-card-bio-reason]')!.textContent).toBe('No fingerprint is enrolled for your account. Add one in the system settings.')
    q('[data-testid=vault-card-pin-toggle]')!.click()
    await settle(0)
    await fill({ new: '1470', confirm: '1470' })
    q('[data-testid=vault-card-save]')!.click()
    await until(() => q('[data-testid=vault-card-message]')?.textContent === 'Vault PIN set.', 'the message')
    await vi.advanceTimersByTimeAsync(1500)
    expect(q('[data-testid=vault-card-setup]')).toBeNull()
    expect(q('[data-testid=vault-card-status]')!.textContent!.trim()).toBe('Unlocked')

    await suite.service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/vault/lock', status: 500, body: { message: 'Vault storage is offline.' }, times: 1 })
    q('[data-testid=vault-card-lock]')!.click()
    await until(() => !!q('[data-testid=vault-card-error]'), 'the failure')
    expect(q('[data-testid=vault-card-error]')!.textContent).toBe('Vault storage is offline.')
    expect(q('[data-testid=vault-card-status]')!.textContent!.trim()).toBe('Unlocked')
    await suite.service.harness.addFault({ method: 'POST', path: '/api/client/v1/drive/vault/lock', status: 500, body: {}, times: 1 })
    q('[data-testid=vault-card-lock]')!.click()
    await until(() => q('[data-testid=vault-card-error]')?.textContent === 'Could not lock the vault. Please try again.', 'the general failure')

    q('[data-testid=vault-card-lock]')!.click()
    await until(() => q('[data-testid=vault-card-message]')?.textContent === 'Vault locked.', 'the lock')
    expect(q('[data-testid=vault-card-status]')!.textContent!.trim()).toBe('Locked')
    expect(await vaultIsOpen()).toBe(false)
  })

  it('changes the PIN in the order of its checks; the current PIN is not checked for digits here', async () => {
    await useDriveStore().setupVault('1470')
    mountCard()
    q('[data-testid=vault-card-pin-toggle]')!.click()
    await settle(0)
    const tries: Array<[Record<string, string>, string]> = [
      [{ current: '147', new: '2222', confirm: '2222' }, 'Enter your current 4-digit PIN.'],
      [{ current: '1470', new: '22', confirm: '22' }, 'Enter a new 4-digit PIN.'],
      [{ current: '1470', new: '22b2', confirm: '22b2' }, 'New PIN must contain only numbers.'],
      [{ current: '1470', new: '2222', confirm: '2223' }, 'New PINs do not match.'],
      [{ current: 'abcd', new: '2222', confirm: '2222' }, 'The current PIN is incorrect.'],
    ]
    for (const [values, text] of tries) {
      await fill(values)
      q('[data-testid=vault-card-update]')!.click()
      await until(() => q('[data-testid=vault-card-error]')?.textContent === text, text)
    }
    await fill({ current: '1470', new: '2222', confirm: '2222' })
    q('[data-testid=vault-card-update]')!.click()
    await until(() => q('[data-testid=vault-card-message]')?.textContent === 'Vault PIN updated.', 'the update')
    expect((await suite.service.call('POST', 'drive/vault/unlock', token, { pin: '2222' })).status).toBe(200)
  })

  it('with the scripted biometry: enrolment asks the PIN, the service checks it, and the switch turns off again', async () => {
    bio.status = { isAvailable: true, biometryType: 3 }
    await useDriveStore().setupVault('1470')
    mountCard()
    await until(() => !!q('[data-testid=vault-card-bio-switch]'), 'the switch')
    expect(q('[data-testid=vault-card-bio-badge]')!.textContent!.trim()).toBe('Disabled')
    q('[data-testid=vault-card-bio-switch]')!.click()
    await settle(0)
    await fill({ enrol: '9999' })
    q('[data-testid=vault-card-enrol-submit]')!.click()
    await until(() => !!q('[data-testid=vault-card-bio-error]'), 'the refusal')
    expect(q('[data-testid=vault-card-bio-error]')!.textContent).toBe('Invalid Vault PIN')
    expect(bio.items.size).toBe(0)
    // The right PIN, but the check is cancelled: nothing is kept, and the card says so.
    await fill({ enrol: '1470' })
    q('[data-testid=vault-card-enrol-submit]')!.click()
    await until(() => q('[data-testid=vault-card-bio-error]')?.textContent === 'Biometric check cancelled.', 'the cancel')
    expect(bio.items.size).toBe(0)
    bio.outcomes = [null]
    q('[data-testid=vault-card-enrol-submit]')!.click()
    await until(() => q('[data-testid=vault-card-bio-message]')?.textContent === 'Face ID enabled.', 'the enrolment')
    expect([...bio.items.values()].map((v) => /1470/.test(v))).toEqual([false])
    q('[data-testid=vault-card-bio-switch]')!.click()
    await until(() => q('[data-testid=vault-card-bio-message]')?.textContent === 'Face ID disabled.', 'the switch off')
    expect(bio.items.size).toBe(0)
  })
})

import { webcrypto } from 'node:crypto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import { scriptBiometry, type ScriptedBiometry } from '../../testing/scriptedBiometry'
import { configFor, useConfig } from '../../testing/service'
import * as module from '../../native/vaultBiometrics'
import { biometryPlatformLabel, ENABLED_KEY, ENVELOPE_KEY, labelForType, openEnvelope, readEnvelope, sealPin, type BiometricsContext } from './biometrics'

const DOMAIN = 'com.belcomare.korvantis.desktop'
const LEGACY = module.LEGACY_VAULT_DOMAIN
const SALT = 'marquette_ocher_lid_spindrel_wave_2m8x'
const PREFIX = 'harbor_lantern_quill_moss_ferns_'

let bridge: BridgeDouble
let bio: ScriptedBiometry

beforeEach(() => {
  localStorage.clear()
  useConfig(configFor('http://127.0.0.1:1', { identifier: DOMAIN, vault: { envelopeSalt: SALT, passwordPrefix: PREFIX } }))
  bridge = installBridgeDouble()
  bio = scriptBiometry(bridge)
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  bridge.uninstall()
  vi.restoreAllMocks()
})

const item = (domain: string) => bio.items.get(`${domain}\u0000vault_pin`)
const ctx = (over: Partial<BiometricsContext> = {}): BiometricsContext => ({
  facility: null,
  storage: localStorage,
  crypto: webcrypto as unknown as BiometricsContext['crypto'],
  platform: { name: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' },
  domain: DOMAIN,
  legacyDomain: LEGACY,
  envelopeSalt: SALT,
  passwordPrefix: PREFIX,
  texts: {
    generic: 'Biometrics',
    iris: 'Iris Recognition',
    fingerprint: 'Fingerprint',
    unlockReason: (label) => `Unlock your Korvantis Personal Vault with ${label}`,
    enableReason: (label) => `Verify ${label} to enable Personal Vault biometric unlock`,
  },
  ...over,
})

describe('labels', () => {
  it.each([
    [{ name: 'MacIntel', userAgent: '' }, 'Touch ID'],
    [{ name: '', userAgent: 'Mozilla/5.0 (Windows NT 10.0)' }, 'Windows Hello'],
    [{ name: 'Linux x86_64', userAgent: 'X11' }, 'Biometrics'],
    [{ name: '', userAgent: '' }, 'Touch ID / Windows Hello'],
  ])('the platform label of %o is %s', (platform, label) => {
    expect(biometryPlatformLabel(ctx({ platform }))).toBe(label)
  })
  it('the label follows the biometry type, else the platform; a fingerprint reader is Touch ID only on a Mac', () => {
    expect([0, 1, 2, 3, 4, 9].map((type) => labelForType(ctx(), type))).toEqual(['Biometrics', 'Windows Hello', 'Fingerprint', 'Face ID', 'Iris Recognition', 'Biometrics'])
    expect(labelForType(ctx({ platform: { name: 'MacIntel', userAgent: '' } }), 2)).toBe('Touch ID')
  })
})

describe('status', () => {
  it('outside the shell, and on a desktop without biometry, nothing is available or enrolled', async () => {
    bridge.uninstall()
    expect(await module.getVaultBiometricStatus()).toMatchObject({ isAvailable: false, biometryType: 0, isEnrolled: false })
    bridge = installBridgeDouble()
    scriptBiometry(bridge, { isAvailable: false, biometryType: 0, reason: 'no-finger' })
    localStorage.setItem(ENABLED_KEY, 'true')
    expect(await module.getVaultBiometricStatus()).toMatchObject({ isAvailable: false, isEnrolled: false, unavailableReason: 'no-finger' })
  })

  it('enrolled by the current item, the legacy item, the envelope or the flag; a failing existence test counts as absent', async () => {
    expect((await module.getVaultBiometricStatus()).isEnrolled).toBe(false)
    bio.items.set(`${LEGACY}\u0000vault_pin`, '1234')
    expect(await module.getVaultBiometricStatus()).toEqual({ isAvailable: true, biometryType: 2, label: 'Fingerprint', isEnrolled: true })
    bio.items.clear()
    bridge.answers['biometry.has_data'] = () => {
      throw new Error('secret service gone')
    }
    localStorage.setItem(ENVELOPE_KEY, '{}')
    expect((await module.getVaultBiometricStatus()).isEnrolled).toBe(true)
  })
})

describe('enrolment and unlock through the facility', () => {
  const PIN_TEXT = /2468|MjQ2OA/

  it('enabling keeps the PIN sealed, and only after a passed check; reading it back asks for the check with the reason', async () => {
    localStorage.setItem(ENVELOPE_KEY, JSON.stringify({ raw: btoa('0000') }))
    bio.items.set(`${LEGACY}\u0000vault_pin`, '0000')
    bio.outcomes = [null]
    await module.enableVaultBiometrics('2468')
    expect(bio.reasons).toEqual(['Verify Biometrics to enable Personal Vault biometric unlock'])
    const kept = item(DOMAIN)!
    expect(kept).not.toMatch(PIN_TEXT)
    expect(await openEnvelope(ctx(), kept)).toBe('2468')
    expect([item(LEGACY), localStorage.getItem(ENVELOPE_KEY), localStorage.getItem(ENABLED_KEY)]).toEqual([undefined, null, 'true'])
    expect(bio.reads).toBe(0)
    bio.outcomes = [null]
    expect(await module.unlockVaultWithBiometrics()).toBe('2468')
    expect(bio.reasons.at(-1)).toBe('Unlock your Korvantis Personal Vault with Biometrics')
  })

  it.each([
    ['a cancelled check', 'userCancel: cancelled by the user', 'Biometric enrollment cancelled.'],
    ['a finger that does not match', 'biometryNoMatch: The finger did not match', 'biometryNoMatch: The finger did not match'],
    ['a store that refuses after the check', null, 'The secret store is locked'],
  ])('enrolment with %s raises its text and keeps nothing anywhere', async (_case, outcome, text) => {
    localStorage.setItem(ENABLED_KEY, 'true')  // an earlier enrolment, replaced
    bio.refuseSet = outcome === null
    bio.outcomes = [outcome]
    await expect(module.enableVaultBiometrics('2468')).rejects.toThrow(text)
    expect([item(DOMAIN), localStorage.getItem(ENVELOPE_KEY), localStorage.getItem(ENABLED_KEY)]).toEqual([undefined, null, null])
  })

  it('a cancelled check gives null at once, with no message and no second prompt', async () => {
    bio.items.set(`${DOMAIN}\u0000vault_pin`, '2468')
    bio.items.set(`${LEGACY}\u0000vault_pin`, '1357')
    expect(await module.unlockVaultWithBiometrics()).toBeNull()
    expect(bio.reasons).toHaveLength(1)
    expect(console.error).not.toHaveBeenCalled()
  })

  it('a failed check is raised for the caller to show; items that are not kept ask for no check', async () => {
    expect(await module.unlockVaultWithBiometrics()).toBeNull()
    expect(bio.reasons).toEqual([])
    bio.outcomes = [null]
    await module.enableVaultBiometrics('2468')
    bio.outcomes = ['biometryNoMatch: The finger did not match']
    await expect(module.unlockVaultWithBiometrics()).rejects.toThrow('biometryNoMatch: The finger did not match')
    expect(bio.reasons).toHaveLength(2)
  })

  it('a PIN under the legacy domain is answered and moved, sealed; an item that holds no PIN is passed over', async () => {
    bio.items.set(`${DOMAIN}\u0000vault_pin`, '12345')
    bio.items.set(`${LEGACY}\u0000vault_pin`, '1357')
    bio.outcomes = [null, null, null]
    expect(await module.unlockVaultWithBiometrics()).toBe('1357')
    expect(await openEnvelope(ctx(), item(DOMAIN)!)).toBe('1357')
    expect(item(LEGACY)).toBeUndefined()
  })

  it('an envelope that earlier builds left in local storage still unlocks, after a check', async () => {
    localStorage.setItem(ENVELOPE_KEY, (await sealPin(ctx(), '8642'))!)
    bio.outcomes = [null]
    expect(await module.unlockVaultWithBiometrics()).toBe('8642')
    expect(bio.reasons).toEqual(['Unlock your Korvantis Personal Vault with Biometrics'])
    bio.outcomes = ['biometryTimeout: No finger was placed on the reader in time']
    await expect(module.unlockVaultWithBiometrics()).rejects.toThrow('biometryTimeout')
    expect(vi.mocked(console.error).mock.calls.at(-1)?.[0]).toBe('Biometric authentication failed:')
  })

  it('disabling removes both items, the envelope and the flag; outside the shell it answers false', async () => {
    bio.outcomes = [null]
    await module.enableVaultBiometrics('2468')
    bio.items.set(`${LEGACY}\u0000vault_pin`, '0000')
    localStorage.setItem(ENVELOPE_KEY, '{}')
    expect(await module.disableVaultBiometrics()).toBe(true)
    expect([item(DOMAIN), item(LEGACY), localStorage.getItem(ENVELOPE_KEY), localStorage.getItem(ENABLED_KEY)]).toEqual([undefined, undefined, null, null])
    bridge.uninstall()
    expect(await module.disableVaultBiometrics()).toBe(false)
    await expect(module.enableVaultBiometrics('1111')).rejects.toThrow('Biometrics is only available in the Korvantis desktop application.')
    expect(await module.unlockVaultWithBiometrics()).toBeNull()
  })
})

describe('the envelope', () => {
  it('an envelope sealed under the legacy domain still opens; the older plain form is read', async () => {
    const sealed = (await sealPin(ctx({ domain: LEGACY }), '4321'))!
    expect(await openEnvelope(ctx(), sealed)).toBe('4321')
    localStorage.setItem(ENVELOPE_KEY, JSON.stringify({ raw: btoa('9876') }))
    expect(await readEnvelope(ctx())).toBe('9876')
    expect(await openEnvelope(ctx(), JSON.stringify({ iv: [1, 2] }))).toBeNull()
  })

  it('without WebCrypto nothing is sealed and nothing opens; another prefix cannot open it', async () => {
    expect(await sealPin(ctx({ crypto: null }), '4321')).toBeNull()
    const sealed = (await sealPin(ctx(), '4321'))!
    const envelope = JSON.parse(sealed)
    expect([envelope.iv.length, envelope.data.length]).toEqual([12, 4 + 16])
    expect(await openEnvelope(ctx({ crypto: null }), sealed)).toBeNull()
    expect(await openEnvelope(ctx({ passwordPrefix: 'another_prefix_of_the_same_size_' }), sealed)).toBeNull()
    expect(vi.mocked(console.error).mock.calls.at(-1)?.[0]).toBe('Failed to decrypt fallback PIN:')
  })
})

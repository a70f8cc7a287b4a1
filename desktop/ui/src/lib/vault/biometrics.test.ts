import { webcrypto } from 'node:crypto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installBridgeDouble, type BridgeDouble } from '../../testing/bridgeDouble'
import { scriptBiometry, type ScriptedBiometry } from '../../testing/scriptedBiometry'
import { configFor, useConfig } from '../../testing/service'
import * as module from '../../native/vaultBiometrics'
import { biometryPlatformLabel, ENABLED_KEY, ENVELOPE_KEY, labelForType, readEnvelope, writeEnvelope, type BiometricsContext } from './biometrics'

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
  texts: { generic: 'Biometrics', iris: 'Iris Recognition' },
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
  it('the label follows the biometry type, else the platform', () => {
    expect([0, 1, 2, 3, 4, 9].map((type) => labelForType(ctx(), type))).toEqual(['Biometrics', 'Windows Hello', 'Touch ID', 'Face ID', 'Iris Recognition', 'Biometrics'])
  })
})

describe('status', () => {
  it('outside the shell, and on a desktop without biometry, nothing is available or enrolled', async () => {
    bridge.uninstall()
    expect(await module.getVaultBiometricStatus()).toMatchObject({ isAvailable: false, biometryType: 0, isEnrolled: false })
    bridge = installBridgeDouble()
    scriptBiometry(bridge, { isAvailable: false, biometryType: 0 })
    localStorage.setItem(ENABLED_KEY, 'true')
    expect(await module.getVaultBiometricStatus()).toMatchObject({ isAvailable: false, isEnrolled: false })
  })

  it('enrolled by the current item, the legacy item, the envelope or the flag; a failing existence test counts as absent', async () => {
    expect((await module.getVaultBiometricStatus()).isEnrolled).toBe(false)
    bio.items.set(`${LEGACY}\u0000vault_pin`, '1234')
    expect(await module.getVaultBiometricStatus()).toEqual({ isAvailable: true, biometryType: 2, label: 'Touch ID', isEnrolled: true })
    bio.items.clear()
    bridge.answers['biometry.has_data'] = () => {
      throw new Error('secret service gone')
    }
    localStorage.setItem(ENVELOPE_KEY, '{}')
    expect((await module.getVaultBiometricStatus()).isEnrolled).toBe(true)
  })
})

describe('enrolment and unlock through the facility', () => {
  it('enabling keeps the PIN behind the check; reading it asks for the check with the reason', async () => {
    localStorage.setItem(ENVELOPE_KEY, JSON.stringify({ raw: btoa('0000') }))
    bio.items.set(`${LEGACY}\u0000vault_pin`, '0000')
    await module.enableVaultBiometrics('2468')
    expect([item(DOMAIN), item(LEGACY), localStorage.getItem(ENVELOPE_KEY), localStorage.getItem(ENABLED_KEY)]).toEqual(['2468', undefined, null, 'true'])
    expect(bio.reads).toBe(0)
    bio.outcomes = [null]
    expect(await module.unlockVaultWithBiometrics()).toBe('2468')
    expect(bio.reasons).toEqual(['Unlock your Korvantis Personal Vault with Biometrics'])
  })

  it('a cancelled check gives null at once, with no message and no second prompt', async () => {
    bio.items.set(`${DOMAIN}\u0000vault_pin`, '2468')
    bio.items.set(`${LEGACY}\u0000vault_pin`, '1357')
    expect(await module.unlockVaultWithBiometrics()).toBeNull()
    expect(bio.reasons).toHaveLength(1)
    expect(console.error).not.toHaveBeenCalled()
  })

  it('a PIN under the legacy domain is answered and moved; an item not of 4 characters is passed over', async () => {
    bio.items.set(`${DOMAIN}\u0000vault_pin`, '12345')
    bio.items.set(`${LEGACY}\u0000vault_pin`, '1357')
    bio.outcomes = [null, null]
    expect(await module.unlockVaultWithBiometrics()).toBe('1357')
    expect([item(DOMAIN), item(LEGACY)]).toEqual(['1357', undefined])
  })

  it('where the item cannot be kept, enabling checks first and writes an encrypted envelope that unlocks after a check', async () => {
    bio.refuseSet = true
    bio.outcomes = [null]
    await module.enableVaultBiometrics('8642')
    expect(bio.reasons).toEqual(['Verify Biometrics to enable Personal Vault biometric unlock'])
    const stored = localStorage.getItem(ENVELOPE_KEY)!
    const envelope = JSON.parse(stored)
    expect(envelope.iv).toHaveLength(12)
    expect(envelope.data).toHaveLength(4 + 16)
    expect(stored).not.toMatch(/8642|ODY0Mg/)
    bio.outcomes = [null, null, null]
    expect(await module.unlockVaultWithBiometrics()).toBe('8642')
    // Without a passed check the envelope gives nothing.
    bio.outcomes = [null, null, 'Authentication failed: no match']
    expect(await module.unlockVaultWithBiometrics()).toBeNull()
    expect(vi.mocked(console.error).mock.calls.at(-1)?.[0]).toBe('Biometric authentication failed:')
  })

  it.each([
    ['userCancel: cancelled by the user', 'Biometric enrollment cancelled.'],
    ['sensor broke', 'sensor broke'],
  ])('an enrolment check failing with "%s" raises "%s" and stores nothing', async (outcome, text) => {
    bio.refuseSet = true
    bio.outcomes = [outcome]
    await expect(module.enableVaultBiometrics('8642')).rejects.toThrow(text)
    expect([localStorage.getItem(ENVELOPE_KEY), localStorage.getItem(ENABLED_KEY)]).toEqual([null, null])
  })

  it('disabling removes both items, the envelope and the flag; outside the shell it answers false', async () => {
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
  it('an envelope written under the legacy domain still opens; the older plain form is read', async () => {
    const legacyWriter = ctx({ domain: LEGACY })
    expect(await writeEnvelope(legacyWriter, '4321')).toBe(true)
    expect(await readEnvelope(ctx())).toBe('4321')
    localStorage.setItem(ENVELOPE_KEY, JSON.stringify({ raw: btoa('9876') }))
    expect(await readEnvelope(ctx())).toBe('9876')
    localStorage.setItem(ENVELOPE_KEY, JSON.stringify({ iv: [1, 2] }))
    expect(await readEnvelope(ctx())).toBeNull()
  })

  it('without WebCrypto nothing is stored and no envelope is read; another prefix cannot open it', async () => {
    expect(await writeEnvelope(ctx({ crypto: null }), '4321')).toBe(false)
    expect(localStorage.getItem(ENVELOPE_KEY)).toBeNull()
    await writeEnvelope(ctx(), '4321')
    expect(await readEnvelope(ctx({ crypto: null }))).toBeNull()
    expect(await readEnvelope(ctx({ passwordPrefix: 'another_prefix_of_the_same_size_' }))).toBeNull()
    expect(vi.mocked(console.error).mock.calls.at(-1)?.[0]).toBe('Failed to decrypt fallback PIN:')
  })
})

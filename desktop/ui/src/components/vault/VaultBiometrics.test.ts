import { beforeEach, describe, expect, it } from 'vitest'
import { emitLocal } from '../../core/bridge'
import { useDirectBiometricUnlock } from '../../composables/vault/directBiometricUnlock'
import { biometricPrompt, watchBiometricPrompt } from '../../lib/vault/biometricPrompt'
import { useDriveStore } from '../../stores/drive'
import { scriptBiometry, type ScriptedBiometry } from '../../testing/scriptedBiometry'
import { serviceSuite } from '../../testing/suite'
import { settle, until } from '../../testing/waitFor'
import BiometricPrompt from './BiometricPrompt.vue'
import VaultBiometricUnlock from './VaultBiometricUnlock.vue'

const DOMAIN = 'com.belcomare.korvantis.desktop'
const suite = serviceSuite({ identifier: DOMAIN, vault: { envelopeSalt: 'marquette_ocher_lid_spindrel_wave_2m8x', passwordPrefix: 'harbor_lantern_quill_moss_ferns_' } })
let token: string
let bio: ScriptedBiometry

beforeEach(async () => {
  ;({ token } = await suite.signIn({ user: { email: 'fingers@example.test', password: 'pw-fingers-1' }, entries: [] }))
  await suite.service.call('POST', 'drive/vault/setup', token, { pin: '3691' })
  await suite.service.call('POST', 'drive/vault/lock', token)
  useDriveStore().vaultHasPin = true
  bio = scriptBiometry(suite.bridge, { isAvailable: true, biometryType: 2 })
})

const q = (sel: string) => document.querySelector(sel) as HTMLElement | null
const vaultIsOpen = async () => (await suite.service.call('GET', 'drive/entries?view=vault', token)).status === 200
const keepPin = async () => {
  bio.outcomes = [null]
  await (await import('../../native/vaultBiometrics')).enableVaultBiometrics('3691')
}

describe("the locked vault's biometric unlock", () => {
  it('is offered only while biometrics hold the PIN, with the method in its badge and button', async () => {
    const screen = suite.mount(VaultBiometricUnlock)
    await settle(50)
    expect(q('[data-testid=vault-locked-bio-unlock]')).toBeNull()
    await keepPin()
    // Read again when the lock state changes.
    useDriveStore().vaultUnlocked = true
    await settle(0)
    useDriveStore().vaultUnlocked = false
    await until(() => !!q('[data-testid=vault-locked-bio-unlock]'), 'the button')
    expect(q('[data-testid=vault-locked-bio-badge]')!.textContent!.trim()).toBe('Biometric Authentication: Fingerprint')
    expect(q('[data-testid=vault-locked-bio-unlock]')!.textContent!.trim()).toBe('Unlock with Fingerprint')
    q('[data-testid=vault-locked-bio-unlock]')!.click()
    expect(screen.emitted('unlock')).toHaveLength(1)
  })

  it.each([
    ['a passed check', null, 'opened', true],
    ['a cancelled check', 'userCancel: The fingerprint check was cancelled', 'keypad:', false],
    ['a finger that does not match', 'biometryNoMatch: The finger did not match', 'keypad:Fingerprint not recognized. Try again.', false],
    ['a reader that timed out', 'biometryTimeout: No finger was placed on the reader in time', 'keypad:No finger was detected in time.', false],
  ])('the direct unlock after %s', async (_case, outcome, view, open) => {
    await keepPin()
    const shown: string[] = []
    const direct = useDirectBiometricUnlock({ opened: () => shown.push('opened'), keypad: (notice) => shown.push('keypad:' + notice) })
    bio.outcomes = [outcome]
    await direct.unlock()
    expect(shown).toEqual([view])
    expect(await vaultIsOpen()).toBe(open)
  })

  it('with nothing kept, the direct unlock asks for no check and opens the keypad', async () => {
    const shown: string[] = []
    await useDirectBiometricUnlock({ opened: () => shown.push('opened'), keypad: (notice) => shown.push('keypad:' + notice) }).unlock()
    expect([shown, bio.reasons]).toEqual([['keypad:'], []])
  })
})

describe('the prompt of a running check', () => {
  it("shows the shell's steps until the check ends; Escape cancels it and no key reaches the views", async () => {
    watchBiometricPrompt()
    suite.mount(BiometricPrompt)
    emitLocal('biometry-prompt', { step: 'waiting', reason: 'Unlock your Korvantis Personal Vault with Fingerprint' })
    await settle(0)
    expect(q('#biometric-prompt-reason')!.textContent).toBe('Unlock your Korvantis Personal Vault with Fingerprint')
    expect(q('[data-testid=biometric-prompt-step]')!.textContent!.trim()).toBe('Touch the fingerprint reader.')
    emitLocal('biometry-prompt', { step: 'swipe-too-short', reason: 'Unlock your Korvantis Personal Vault with Fingerprint' })
    await settle(0)
    expect(q('[data-testid=biometric-prompt-step]')!.textContent!.trim()).toBe('The swipe was too short. Try again.')

    const below: string[] = []
    const view = (e: KeyboardEvent) => below.push(e.key)
    window.addEventListener('keydown', view, true)
    for (const key of ['1', 'Escape']) window.dispatchEvent(new KeyboardEvent('keydown', { key, cancelable: true }))
    window.removeEventListener('keydown', view, true)
    expect(below).toEqual([])
    expect(suite.bridge.names().filter((n) => n === 'biometry.cancel')).toHaveLength(1)
    q('[data-testid=biometric-prompt-cancel]')!.click()
    expect(suite.bridge.names().filter((n) => n === 'biometry.cancel')).toHaveLength(2)

    emitLocal('biometry-prompt', { step: 'ended' })
    expect(biometricPrompt.step).toBeNull()
  })
})

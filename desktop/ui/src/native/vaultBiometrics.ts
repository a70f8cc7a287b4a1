// The vault's biometric unlock bound to this page: the shell's biometry
// facility, local storage, WebCrypto and the deployment's envelope settings.
// Loaded on first use as a script of its own.

import { desktopConfig } from '../core/config'
import { isDesktopShell } from '../core/bridge'
import { i18n } from '../i18n'
import { safeStorage } from '../lib/storage'
import * as vault from '../lib/vault/biometrics'
import { biometry } from './facilities'

export type { BiometricStatus } from '../lib/vault/biometrics'

/** The keychain domain of this application. */
export const VAULT_DOMAIN = 'com.belcomare.korvantis.desktop'
/** The domain earlier builds kept the PIN under: read (and moved) or removed, never written. */
export const LEGACY_VAULT_DOMAIN = 'com.belcomare.korvantis.app'

const t = (key: string, values: Record<string, string> = {}) => i18n.global.t(key, values)

function context(): vault.BiometricsContext {
  const config = desktopConfig()
  const cryptoApi = globalThis.crypto?.subtle ? globalThis.crypto : null
  const nav = globalThis.navigator as (Navigator & { userAgentData?: { platform?: string } }) | undefined
  return {
    facility: isDesktopShell() ? biometry : null,
    storage: safeStorage,
    crypto: cryptoApi,
    platform: nav ? { name: nav.userAgentData?.platform || nav.platform, userAgent: nav.userAgent } : null,
    domain: config.identifier || VAULT_DOMAIN,
    legacyDomain: LEGACY_VAULT_DOMAIN,
    envelopeSalt: config.vault.envelopeSalt,
    passwordPrefix: config.vault.passwordPrefix,
    texts: {
      generic: t('settings.security_tab.biometry_generic'),
      iris: t('settings.security_tab.biometry_iris'),
      fingerprint: t('vault_biometrics.fingerprint'),
      unlockReason: (label) => t('vault_biometrics.reason_unlock', { label }),
      enableReason: (label) => t('vault_biometrics.reason_enable', { label }),
    },
  }
}

export const getVaultBiometricStatus = () => vault.getVaultBiometricStatus(context())
export const enableVaultBiometrics = (pin: string) => vault.enableVaultBiometrics(context(), pin)
export const unlockVaultWithBiometrics = () => vault.unlockVaultWithBiometrics(context())
export const disableVaultBiometrics = () => vault.disableVaultBiometrics(context())
export const biometryPlatformLabel = () => vault.biometryPlatformLabel(context())

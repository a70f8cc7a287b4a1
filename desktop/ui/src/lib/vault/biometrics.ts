// Biometric unlock of the vault: the vault PIN kept on this device behind
// the shell's biometry facility (a secret read only after a biometric
// check), with an encrypted envelope in local storage where the facility
// cannot keep the secret, and given back after a successful check.
//
// Everything it touches of the outside is passed in (the facility, local
// storage, WebCrypto, platform information), so the storage order and the
// cancel handling can be tested with a scripted facility.

export interface BiometricStatus {
  isAvailable: boolean
  /** 0 none, 1 automatic, 2 Touch ID, 3 Face ID, 4 iris. */
  biometryType: number
  label: string
  isEnrolled: boolean
}

export interface BiometryFacility {
  status(): Promise<{ isAvailable: boolean; biometryType: number }>
  authenticate(reason: string): Promise<unknown>
  hasData(key: { domain: string; name: string }): Promise<boolean>
  getData(key: { domain: string; name: string; reason: string }): Promise<string | null>
  setData(key: { domain: string; name: string; data: string }): Promise<unknown>
  removeData(key: { domain: string; name: string }): Promise<unknown>
}

export interface KeyValueStore {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export interface BiometricsContext {
  /** Null outside the desktop shell. */
  facility: BiometryFacility | null
  storage: KeyValueStore | null
  /** WebCrypto's subtle interface and random bytes; null when the page has none. */
  crypto: { subtle: SubtleCrypto; getRandomValues<T extends ArrayBufferView>(array: T): T } | null
  platform: { name?: string | null; userAgent?: string | null } | null
  /** The keychain domains: this application's, and the one earlier builds used. */
  domain: string
  legacyDomain: string
  envelopeSalt: string
  passwordPrefix: string
  /** Catalogue texts: the generic and the iris label. */
  texts: { generic: string; iris: string }
}

export const PIN_ITEM = 'vault_pin'
export const ENVELOPE_KEY = 'korvantis_vault_biometric_envelope'
export const ENABLED_KEY = 'korvantis_vault_biometrics_enabled'
const PBKDF2_ITERATIONS = 50_000
const CANCEL_MARKERS = ['userCancel', 'Canceled', 'canceled']

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String((e as { message?: unknown })?.message ?? ''))
export const isCancel = (e: unknown) => CANCEL_MARKERS.some((m) => errorText(e).includes(m))
const isPin = (v: unknown): v is string => typeof v === 'string' && v.length === 4

export function biometryPlatformLabel(ctx: Pick<BiometricsContext, 'platform' | 'texts'>): string {
  const name = ctx.platform?.name ?? ''
  const agent = ctx.platform?.userAgent ?? ''
  if (!name && !agent) return 'Touch ID / Windows Hello'
  if (/mac/i.test(name) || /macintosh/i.test(agent)) return 'Touch ID'
  if (/win/i.test(name) || /windows/i.test(agent)) return 'Windows Hello'
  return ctx.texts.generic
}

export function labelForType(ctx: Pick<BiometricsContext, 'platform' | 'texts'>, type: number): string {
  if (type === 2) return 'Touch ID'
  if (type === 3) return 'Face ID'
  if (type === 1) return 'Windows Hello'
  if (type === 4) return ctx.texts.iris
  return biometryPlatformLabel(ctx)
}

const notAvailable = (ctx: BiometricsContext): BiometricStatus => ({ isAvailable: false, biometryType: 0, label: biometryPlatformLabel(ctx), isEnrolled: false })

async function exists(ctx: BiometricsContext, domain: string): Promise<boolean> {
  try {
    return (await ctx.facility!.hasData({ domain, name: PIN_ITEM })) === true
  } catch {
    return false
  }
}

export async function getVaultBiometricStatus(ctx: BiometricsContext): Promise<BiometricStatus> {
  if (!ctx.facility) return notAvailable(ctx)
  let status: { isAvailable: boolean; biometryType: number }
  try {
    status = await ctx.facility.status()
  } catch (e) {
    console.error('Biometrics check error:', errorText(e))
    return notAvailable(ctx)
  }
  const type = Number(status?.biometryType) || 0
  const isAvailable = status?.isAvailable === true
  const label = labelForType(ctx, type)
  let isEnrolled = false
  if (isAvailable) {
    const local = () => !!ctx.storage?.getItem(ENVELOPE_KEY) || ctx.storage?.getItem(ENABLED_KEY) === 'true'
    try {
      isEnrolled = (await exists(ctx, ctx.domain)) || (await exists(ctx, ctx.legacyDomain)) || local()
    } catch (e) {
      console.error('Keychain check for biometric enrollment failed:', errorText(e))
      isEnrolled = local()
    }
  }
  return { isAvailable, biometryType: type, label, isEnrolled }
}

// ---- the envelope --------------------------------------------------------------

async function envelopeKey(ctx: BiometricsContext, domain: string): Promise<CryptoKey | null> {
  if (!ctx.crypto) return null
  try {
    const enc = new TextEncoder()
    const base = await ctx.crypto.subtle.importKey('raw', enc.encode(ctx.passwordPrefix + domain), 'PBKDF2', false, ['deriveKey'])
    return await ctx.crypto.subtle.deriveKey(
      { name: 'PBKDF2', hash: 'SHA-256', salt: enc.encode(ctx.envelopeSalt), iterations: PBKDF2_ITERATIONS },
      base,
      { name: 'AES-GCM', length: 256 },
      false,
      ['encrypt', 'decrypt'],
    )
  } catch {
    return null
  }
}

/** Stores the PIN encrypted; answers whether it was stored. Never stores it unencrypted. */
export async function writeEnvelope(ctx: BiometricsContext, pin: string): Promise<boolean> {
  if (!ctx.storage) return false
  try {
    const key = await envelopeKey(ctx, ctx.domain)
    if (!ctx.crypto || !key) return false
    const iv = ctx.crypto.getRandomValues(new Uint8Array(12))
    const data = new Uint8Array(await ctx.crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(pin)))
    ctx.storage.setItem(ENVELOPE_KEY, JSON.stringify({ iv: [...iv], data: [...data] }))
    return true
  } catch (e) {
    console.error('Fallback PIN storage failed:', errorText(e))
    return false
  }
}

export async function readEnvelope(ctx: BiometricsContext): Promise<string | null> {
  const text = ctx.storage?.getItem(ENVELOPE_KEY)
  if (!text) return null
  try {
    const envelope = JSON.parse(text) as { iv?: unknown; data?: unknown; raw?: unknown }
    if (typeof envelope.raw === 'string') return new TextDecoder().decode(Uint8Array.from(atob(envelope.raw), (c) => c.charCodeAt(0)))
    if (!Array.isArray(envelope.iv) || !Array.isArray(envelope.data)) return null
    if (!ctx.crypto) return null
    const iv = Uint8Array.from(envelope.iv as number[])
    const data = Uint8Array.from(envelope.data as number[])
    const decrypt = async (domain: string) => {
      const key = await envelopeKey(ctx, domain)
      if (!key) return null
      return new Uint8Array(await ctx.crypto!.subtle.decrypt({ name: 'AES-GCM', iv }, key, data))
    }
    let plain: Uint8Array | null
    try {
      plain = await decrypt(ctx.domain)
    } catch {
      plain = await decrypt(ctx.legacyDomain)
    }
    return plain ? new TextDecoder().decode(plain) : null
  } catch (e) {
    console.error('Failed to decrypt fallback PIN:', errorText(e))
    return null
  }
}

// ---- enrolment and unlock ------------------------------------------------------------

export const NOT_IN_DESKTOP = 'Biometrics is only available in the Korvantis desktop application.'

export async function enableVaultBiometrics(ctx: BiometricsContext, pin: string): Promise<true> {
  const facility = ctx.facility
  if (!facility) throw new Error(NOT_IN_DESKTOP)
  for (const domain of [ctx.domain, ctx.legacyDomain]) await facility.removeData({ domain, name: PIN_ITEM }).catch(() => {})
  try {
    await facility.setData({ domain: ctx.domain, name: PIN_ITEM, data: pin })
    ctx.storage?.removeItem(ENVELOPE_KEY)
    ctx.storage?.setItem(ENABLED_KEY, 'true')
    return true
  } catch (e) {
    console.error('Keychain setData unavailable, falling back to biometric-gated secure storage:', errorText(e))
  }
  try {
    await facility.authenticate(`Verify ${biometryPlatformLabel(ctx)} to enable Personal Vault biometric unlock`)
  } catch (e) {
    console.error('Biometric authentication/enrollment failed:', errorText(e))
    if (isCancel(e)) throw new Error('Biometric enrollment cancelled.')
    throw new Error(errorText(e) || 'Biometric authentication failed.')
  }
  // Nothing may claim an enrolment that stored nothing.
  if (!(await writeEnvelope(ctx, pin))) throw new Error('Biometric authentication failed.')
  ctx.storage?.setItem(ENABLED_KEY, 'true')
  return true
}

export async function unlockVaultWithBiometrics(ctx: BiometricsContext): Promise<string | null> {
  const facility = ctx.facility
  if (!facility) return null
  const reason = `Unlock your Korvantis Personal Vault with ${biometryPlatformLabel(ctx)}`
  try {
    const pin = await facility.getData({ domain: ctx.domain, name: PIN_ITEM, reason })
    if (isPin(pin)) return pin
  } catch (e) {
    if (isCancel(e)) return null
  }
  try {
    const pin = await facility.getData({ domain: ctx.legacyDomain, name: PIN_ITEM, reason })
    if (isPin(pin)) {
      await facility.setData({ domain: ctx.domain, name: PIN_ITEM, data: pin }).catch(() => {})
      await facility.removeData({ domain: ctx.legacyDomain, name: PIN_ITEM }).catch(() => {})
      return pin
    }
  } catch (e) {
    if (isCancel(e)) return null
  }
  const pin = await readEnvelope(ctx)
  if (!isPin(pin)) return null
  try {
    await facility.authenticate(reason)
    return pin
  } catch (e) {
    if (!isCancel(e)) console.error('Biometric authentication failed:', errorText(e))
    return null
  }
}

export async function disableVaultBiometrics(ctx: BiometricsContext): Promise<boolean> {
  const facility = ctx.facility
  if (!facility) return false
  for (const domain of [ctx.domain, ctx.legacyDomain]) await facility.removeData({ domain, name: PIN_ITEM }).catch(() => {})
  ctx.storage?.removeItem(ENVELOPE_KEY)
  ctx.storage?.removeItem(ENABLED_KEY)
  return true
}

// Biometric unlock of the vault: the vault PIN kept on this device behind
// the shell's biometry facility (a secret kept and read only after a
// biometric check), sealed in an envelope first, and given back after a
// successful check.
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
  /** Why it is not available, as the shell tells it (no-service, no-reader, no-finger, not-permitted). */
  unavailableReason?: string
}

export interface BiometryFacility {
  status(): Promise<{ isAvailable: boolean; biometryType: number; reason?: string }>
  authenticate(reason: string): Promise<unknown>
  hasData(key: { domain: string; name: string }): Promise<boolean>
  /** Asks for the check first (none for an item that is not there). */
  getData(key: { domain: string; name: string; reason: string }): Promise<string | null>
  /** Asks for the check first, and keeps the data only when it passed. */
  setData(key: { domain: string; name: string; data: string; reason: string }): Promise<unknown>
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
  /** Catalogue texts: labels, and the reasons a check is asked for (with the label). */
  texts: { generic: string; iris: string; fingerprint: string; unlockReason(label: string): string; enableReason(label: string): string }
}

export const PIN_ITEM = 'vault_pin'
export const ENVELOPE_KEY = 'korvantis_vault_biometric_envelope'
export const ENABLED_KEY = 'korvantis_vault_biometrics_enabled'
const PBKDF2_ITERATIONS = 50_000
const CANCEL_MARKERS = ['userCancel', 'Canceled', 'canceled']

/** The facility's answer for an item that is not kept (no check was asked for). */
const MISSING_MARKER = 'itemNotFound'

const errorText = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : String((e as { message?: unknown })?.message ?? ''))
export const isCancel = (e: unknown) => CANCEL_MARKERS.some((m) => errorText(e).includes(m))
const isMissing = (e: unknown) => errorText(e).startsWith(MISSING_MARKER)
const isPin = (v: unknown): v is string => typeof v === 'string' && v.length === 4

export function biometryPlatformLabel(ctx: Pick<BiometricsContext, 'platform' | 'texts'>): string {
  const name = ctx.platform?.name ?? ''
  const agent = ctx.platform?.userAgent ?? ''
  if (!name && !agent) return 'Touch ID / Windows Hello'
  if (/mac/i.test(name) || /macintosh/i.test(agent)) return 'Touch ID'
  if (/win/i.test(name) || /windows/i.test(agent)) return 'Windows Hello'
  return ctx.texts.generic
}

const onMac = (ctx: Pick<BiometricsContext, 'platform'>) => /mac/i.test(ctx.platform?.name ?? '') || /macintosh/i.test(ctx.platform?.userAgent ?? '')

export function labelForType(ctx: Pick<BiometricsContext, 'platform' | 'texts'>, type: number): string {
  // A fingerprint reader is Touch ID only on a Mac.
  if (type === 2) return onMac(ctx) ? 'Touch ID' : ctx.texts.fingerprint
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
  let status: Awaited<ReturnType<BiometryFacility['status']>>
  try {
    status = await ctx.facility.status()
  } catch (e) {
    console.error('Biometrics check error:', errorText(e))
    return notAvailable(ctx)
  }
  const type = Number(status?.biometryType) || 0
  const isAvailable = status?.isAvailable === true
  const label = labelForType(ctx, type)
  const unavailableReason = !isAvailable && typeof status?.reason === 'string' ? status.reason : undefined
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
  return { isAvailable, biometryType: type, label, isEnrolled, ...(unavailableReason ? { unavailableReason } : {}) }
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

/** The PIN sealed as the envelope's JSON text; null without WebCrypto (the PIN is never kept unsealed). */
export async function sealPin(ctx: BiometricsContext, pin: string): Promise<string | null> {
  try {
    const key = await envelopeKey(ctx, ctx.domain)
    if (!ctx.crypto || !key) return null
    const iv = ctx.crypto.getRandomValues(new Uint8Array(12))
    const data = new Uint8Array(await ctx.crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, new TextEncoder().encode(pin)))
    return JSON.stringify({ iv: [...iv], data: [...data] })
  } catch (e) {
    console.error('Fallback PIN storage failed:', errorText(e))
    return null
  }
}

/** Opens an envelope's JSON text (the current domain's key, then the legacy one's); null when it does not open. */
export async function openEnvelope(ctx: BiometricsContext, text: string): Promise<string | null> {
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

/** An envelope that earlier builds left in local storage: still read, never written. */
export async function readEnvelope(ctx: BiometricsContext): Promise<string | null> {
  const text = ctx.storage?.getItem(ENVELOPE_KEY)
  return text ? openEnvelope(ctx, text) : null
}

/** A kept item's data: the sealed envelope, or a bare PIN kept by earlier builds. */
async function pinOfItem(ctx: BiometricsContext, data: unknown): Promise<string | null> {
  if (typeof data !== 'string') return null
  if (data.startsWith('{')) return openEnvelope(ctx, data)
  return isPin(data) ? data : null
}

// ---- enrolment and unlock ------------------------------------------------------------

export const NOT_IN_DESKTOP = 'Biometrics is only available in the Korvantis desktop application.'

// The PIN is kept sealed in the facility's store, and only after a passed
// check: nothing is kept in local storage, where the key's parts (settings of
// the deployment) sit beside it, and nothing claims an enrolment that kept nothing.
export async function enableVaultBiometrics(ctx: BiometricsContext, pin: string): Promise<true> {
  const facility = ctx.facility
  if (!facility) throw new Error(NOT_IN_DESKTOP)
  for (const domain of [ctx.domain, ctx.legacyDomain]) await facility.removeData({ domain, name: PIN_ITEM }).catch(() => {})
  const sealed = await sealPin(ctx, pin)
  if (!sealed) throw new Error('Biometric authentication failed.')
  try {
    await facility.setData({ domain: ctx.domain, name: PIN_ITEM, data: sealed, reason: ctx.texts.enableReason(biometryPlatformLabel(ctx)) })
  } catch (e) {
    console.error('Biometric authentication/enrollment failed:', errorText(e))
    // The PIN kept before is gone already: nothing may still claim an enrolment.
    ctx.storage?.removeItem(ENABLED_KEY)
    if (isCancel(e)) throw new Error('Biometric enrollment cancelled.')
    throw new Error(errorText(e) || 'Biometric authentication failed.')
  }
  ctx.storage?.removeItem(ENVELOPE_KEY)
  ctx.storage?.setItem(ENABLED_KEY, 'true')
  return true
}

/**
 * The PIN after a passed check, or null (cancelled, or nothing kept). A check
 * that failed is raised when nothing else gave the PIN, so that the caller
 * can say why before it falls back to the keypad.
 */
export async function unlockVaultWithBiometrics(ctx: BiometricsContext): Promise<string | null> {
  const facility = ctx.facility
  if (!facility) return null
  const reason = ctx.texts.unlockReason(biometryPlatformLabel(ctx))
  let failure: unknown = null
  for (const domain of [ctx.domain, ctx.legacyDomain]) {
    try {
      const pin = await pinOfItem(ctx, await facility.getData({ domain, name: PIN_ITEM, reason }))
      if (!isPin(pin)) continue
      if (domain !== ctx.domain) {
        const sealed = await sealPin(ctx, pin)
        if (sealed) await facility.setData({ domain: ctx.domain, name: PIN_ITEM, data: sealed, reason }).catch(() => {})
        await facility.removeData({ domain, name: PIN_ITEM }).catch(() => {})
      }
      return pin
    } catch (e) {
      if (isCancel(e)) return null
      if (!isMissing(e)) failure ??= e
    }
  }
  const pin = await readEnvelope(ctx)
  if (isPin(pin)) {
    try {
      await facility.authenticate(reason)
      return pin
    } catch (e) {
      if (isCancel(e)) return null
      console.error('Biometric authentication failed:', errorText(e))
      failure ??= e
    }
  }
  if (failure) throw failure instanceof Error ? failure : new Error(errorText(failure))
  return null
}

export async function disableVaultBiometrics(ctx: BiometricsContext): Promise<boolean> {
  const facility = ctx.facility
  if (!facility) return false
  for (const domain of [ctx.domain, ctx.legacyDomain]) await facility.removeData({ domain, name: PIN_ITEM }).catch(() => {})
  ctx.storage?.removeItem(ENVELOPE_KEY)
  ctx.storage?.removeItem(ENABLED_KEY)
  return true
}

// Pasted text into import links: splitting, normalising, routing by host and
// the texts shown for a link. No Vue here, so every rule is testable as a table.

import { DEFAULT_DAEMON_HOSTS, INSTAGRAM_PROFILE_ORIGIN } from './hosts'

export type LinkStatus = 'inspecting' | 'verified' | 'invalid'
export type AuthStatus = 'missing' | 'expired'

export interface InspectItem {
  filename?: string | null
  title?: string | null
  url?: string | null
  thumbnail_url?: string | null
  estimated_size?: number | null
}

export interface Resolution {
  value: string
  label: string
}

/** The inspection answer; the service and the daemon answer in one shape. */
export interface InspectResult {
  success?: boolean
  can_download?: boolean
  message?: string | null
  title?: string | null
  site?: string | null
  creator_name?: string | null
  avatar_url?: string | null
  total_items?: number | null
  items?: InspectItem[] | null
  supports_quality?: boolean
  available_resolutions?: Resolution[] | null
  requires_auth_provider?: string | null
  auth_status?: string | null
  replacement?: Replacement | null
}

export interface Replacement {
  url: string
  host?: string | null
  site?: string | null
}

export interface ImportLink {
  id: string
  raw: string
  url: string
  status: LinkStatus
  result: InspectResult | null
  error: string | null
  replacement: Replacement | null
  requiresAuthProvider: string | null
  authStatus: AuthStatus | null
}

export interface Normalised {
  url: string
  valid: boolean
}

export const MALFORMED_URL = 'Malformed URL format.'

function parses(text: string): URL | null {
  try {
    return new URL(text)
  } catch {
    return null
  }
}

/** One piece of pasted text as an address, and whether it can be imported. */
export function normaliseLink(text: string): Normalised {
  const trimmed = text.trim()
  if (!trimmed) return { url: '', valid: false }
  let candidate = trimmed
  if (candidate.startsWith('@') && !candidate.includes('/')) {
    candidate = `${INSTAGRAM_PROFILE_ORIGIN}/${candidate.slice(1)}/`
  } else if (!/^https?:\/\//i.test(candidate)) {
    if (!candidate.includes('.') || candidate.startsWith('/')) return { url: trimmed, valid: false }
    candidate = `https://${candidate}`
  }
  const url = parses(candidate)
  if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname.includes('.')) {
    return { url: trimmed, valid: false }
  }
  return { url: url.toString(), valid: true }
}

/** The pieces of a paste: split at runs of white space and commas, empty ones dropped. */
export function splitPieces(text: string): string[] {
  return text
    .split(/[\s,]+/)
    .map((p) => p.trim())
    .filter((p) => p.length > 0)
}

/**
 * While typing: the complete pieces before the last separator, and the text
 * after it that stays in the input.
 */
export function takeCompletePieces(input: string): { complete: string; rest: string } | null {
  const match = /[\s,](?=[^\s,]*$)/.exec(input)
  if (!match) return null
  return { complete: input.slice(0, match.index), rest: input.slice(match.index + 1) }
}

export interface Capabilities {
  vesperAvailable: boolean
  vesperHosts: string[]
}

export const DEFAULT_CAPABILITIES: Capabilities = Object.freeze({ vesperAvailable: true, vesperHosts: [] }) as Capabilities

/** The capabilities answer as the dialog uses it: missing parts keep their defaults. */
export function readCapabilities(answer: unknown): Capabilities {
  const a = (answer && typeof answer === 'object' ? answer : {}) as Record<string, unknown>
  const hosts = Array.isArray(a.vesper_hosts) ? a.vesper_hosts.filter((h): h is string => typeof h === 'string') : []
  return { vesperAvailable: typeof a.vesper_available === 'boolean' ? a.vesper_available : true, vesperHosts: hosts }
}

/** Links of these hosts are downloaded by the local daemon instead of the service. */
export function isDaemonLink(url: string, capabilities: Capabilities): boolean {
  const parsed = parses(url)
  if (!parsed) return false
  const host = parsed.hostname.toLowerCase()
  const fragments = capabilities.vesperHosts.length > 0 ? capabilities.vesperHosts : DEFAULT_DAEMON_HOSTS
  return fragments.some((f) => f && host.includes(f.toLowerCase()))
}

/** A daemon link that this service cannot take: it has no daemon support but names the hosts. */
export function isBlockedLink(url: string, capabilities: Capabilities): boolean {
  return !capabilities.vesperAvailable && capabilities.vesperHosts.length > 0 && isDaemonLink(url, capabilities)
}

/** Addresses split into the daemon's and the service's, each in the given order. */
export function routeLinks(urls: readonly string[], capabilities: Capabilities): { daemon: string[]; service: string[] } {
  const daemon: string[] = []
  const service: string[] = []
  for (const u of urls) (isDaemonLink(u, capabilities) ? daemon : service).push(u)
  return { daemon, service }
}

const ACCOUNT_HINTS = ['Web Imports', 'connected Instagram account', 'require a connected', 'Instagram profiles like']

/** Which connected account a failed inspection asks for, from its fields or its text. */
export function detectProvider(
  message: string | null | undefined,
  provider?: string | null,
  status?: string | null,
): { provider: string | null; status: AuthStatus | null } {
  if (provider) return { provider, status: status === 'expired' || status === 'missing' ? status : 'missing' }
  const text = message ?? ''
  if (ACCOUNT_HINTS.some((h) => text.includes(h))) {
    return { provider: 'instagram', status: text.includes('expired') ? 'expired' : 'missing' }
  }
  return { provider: null, status: null }
}

/** The addresses a start would send: every link not known to be invalid, else a valid input text. */
export function targetAddresses(links: readonly ImportLink[], input: string): string[] {
  if (links.length > 0) return links.filter((l) => l.status !== 'invalid').map((l) => l.url)
  const n = normaliseLink(input)
  return n.valid ? [n.url] : []
}

/** The name of a link in the list. */
export function linkDisplayName(link: Pick<ImportLink, 'status' | 'result' | 'url' | 'raw'>): string {
  if (link.status === 'verified' && link.result?.title) return link.result.title
  const parsed = parses(link.url)
  if (parsed && parsed.hostname) {
    const host = parsed.hostname.replace(/^www\./, '')
    return parsed.pathname && parsed.pathname !== '/' ? host + parsed.pathname : host
  }
  return link.raw
}

/** The picture of a link: the creator's, else the first item's thumbnail. */
export function linkPicture(result: InspectResult | null | undefined): string | null {
  return result?.avatar_url || result?.items?.[0]?.thumbnail_url || null
}

export const QUALITY_CHOICES: ReadonlyArray<{ value: string; labelKey: string }> = [
  { value: 'best', labelKey: 'modals.media_grabber.quality_best' },
  { value: '2160p', labelKey: 'modals.media_grabber.quality_2160' },
  { value: '1440p', labelKey: 'modals.media_grabber.quality_1440' },
  { value: '1080p', labelKey: 'modals.media_grabber.quality_1080' },
  { value: '720p', labelKey: 'modals.media_grabber.quality_720' },
  { value: '480p', labelKey: 'modals.media_grabber.quality_480' },
  { value: 'audio_only', labelKey: 'modals.media_grabber.quality_audio' },
]

export const BATCH_LIMITS: readonly number[] = [0, 20, 50, 100]

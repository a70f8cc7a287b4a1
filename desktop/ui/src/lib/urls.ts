// Addresses of the service: the base URL as the user or the configuration
// writes it, which URLs belong to the service (and so get credentials), and
// absolute share and media links.

const API_TAIL = /^\/api(?:\/v\d.*|\/client\/v\d.*)?$/s
const PLAIN_HTTP_HOST =
  /^(?:127\.0\.0\.1|localhost|0\.0\.0\.0|10\.0\.2\.2|192\.168\.\d+\.\d+|10\.\d+\.\d+\.\d+|[^/:]+\.test|[^/:]+\.local)(?::\d*)?$/i

export function normalizeBaseUrl(text: string): string {
  if (!text) return ''
  let s = text.trim().replace(/\/+$/, '')
  for (let at = s.indexOf('/api'); at >= 0; at = s.indexOf('/api', at + 1)) {
    if (API_TAIL.test(s.slice(at))) {
      s = s.slice(0, at)
      break
    }
  }
  if (!/^https?:\/\//i.test(s) && s !== '') {
    const host = s.split('/', 1)[0]
    s = (PLAIN_HTTP_HOST.test(host) ? 'http://' : 'https://') + s
  }
  return s.replace(/\/+$/, '')
}

function hostOf(url: string): string | null {
  try {
    return new URL(url).hostname.toLowerCase()
  } catch {
    return null
  }
}

/** Object-storage and content-delivery hosts never see the service's credentials. */
export function isStorageHost(host: string, suffixes: readonly string[]): boolean {
  if (suffixes.some((s) => s && host.endsWith(s.toLowerCase()))) return true
  return host.includes('.s3.') || host.includes('.s3-') || host.includes('.cdn.') || host.startsWith('cdn.')
}

export function isForeignUrl(url: string, baseUrl: string, storageSuffixes: readonly string[]): boolean {
  if (!/^https?:\/\//i.test(url)) return false
  let parsed: URL
  try {
    parsed = new URL(url)
  } catch {
    return false
  }
  const host = parsed.hostname.toLowerCase()
  if (isStorageHost(host, storageSuffixes)) return true
  if (host === 'localhost' || host === '127.0.0.1' || parsed.pathname.startsWith('/api/')) return false
  if (!/^https?:\/\//i.test(baseUrl)) return false
  const baseHost = hostOf(baseUrl)
  return baseHost !== null && baseHost !== host
}

const ABSOLUTE = /^https?:\/\//i

export function shareUrlFor(origin: string, value: string | null | undefined): string {
  if (!value) return ''
  if (ABSOLUTE.test(value)) return value
  if (value.startsWith('/')) return origin + value
  return `${origin}/s/${value}`
}

export function mediaUrlFor(origin: string, value: string | null | undefined): string {
  if (!value) return ''
  if (ABSOLUTE.test(value) || /^(?:blob|data):/i.test(value)) return value
  return `${origin}/${value.replace(/^\/+/, '')}`
}

/** A site URL followed by one path, with exactly one "/" between. */
export function joinSite(base: string, path: string): string {
  return base.replace(/\/+$/, '') + '/' + path.replace(/^\/+/, '')
}

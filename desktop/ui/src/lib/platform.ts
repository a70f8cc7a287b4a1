// Which operating system the page runs on, by its user agent and platform.

export type PlatformName = 'macOS' | 'Windows' | 'Linux'

export function detectPlatform(userAgent: string, platform = ''): PlatformName | null {
  const text = `${userAgent} ${platform}`
  if (/Macintosh|Mac OS X/i.test(text)) return 'macOS'
  if (/Windows/i.test(text)) return 'Windows'
  if (/Linux/i.test(text)) return 'Linux'
  return null
}

export const PLATFORM_CLASS: Record<PlatformName, string> = {
  macOS: 'platform-mac',
  Windows: 'platform-windows',
  Linux: 'platform-linux',
}

export function currentPlatform(): PlatformName | null {
  const nav = typeof navigator === 'undefined' ? undefined : navigator
  if (!nav) return null
  return detectPlatform(nav.userAgent ?? '', nav.platform ?? '')
}

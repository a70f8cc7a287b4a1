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

/**
 * An accelerator ("CmdOrCtrl+Shift+U") as a user of the platform writes it:
 * with the Command sign and spaces on a Mac, else with Ctrl and "+".
 */
export function shortcutText(accelerator: string, platform: PlatformName | null = currentPlatform()): string {
  const mac = platform === 'macOS'
  const keys = accelerator.split('+').map((k) => (k === 'CmdOrCtrl' || k === 'CommandOrControl' ? (mac ? '⌘' : 'Ctrl') : k))
  return mac ? keys.join(' ') : keys.join('+')
}

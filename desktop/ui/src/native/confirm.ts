// A yes-or-no question in the system's own dialog; in a plain browser (tests,
// the web build) the page's confirm stands in.

import { isDesktopShell } from '../core/bridge'
import { confirm } from './facilities'

export async function confirmAction(text: string): Promise<boolean> {
  if (isDesktopShell()) {
    try {
      return await confirm(text, { kind: 'warning' })
    } catch {
      return false
    }
  }
  return typeof globalThis.window?.confirm === 'function' ? window.confirm(text) : false
}

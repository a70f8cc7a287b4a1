// Writing text to the clipboard: the page's own clipboard where the web view
// grants it, else the shell's clipboard facility.

import { invokeFacility } from '../core/bridge'

export async function copyText(text: string): Promise<void> {
  try {
    if (typeof globalThis.navigator?.clipboard?.writeText === 'function') {
      await navigator.clipboard.writeText(text)
      return
    }
  } catch {
    // refused by the web view: the shell's clipboard still works
  }
  await invokeFacility<null>('clipboard', 'write_text', { text })
}

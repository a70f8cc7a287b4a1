import { describe, expect, it } from 'vitest'
import { shortcutText } from './platform'

describe('shortcut text', () => {
  it.each([
    ['CmdOrCtrl+Shift+U', 'Linux', 'Ctrl+Shift+U'],
    ['CmdOrCtrl+Shift+U', null, 'Ctrl+Shift+U'],
    ['CmdOrCtrl+Shift+U', 'macOS', '⌘ Shift U'],
    ['Alt+F4', 'Windows', 'Alt+F4'],
  ] as const)('%s on %s reads %s', (accelerator, platform, want) => expect(shortcutText(accelerator, platform)).toBe(want))
})

import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { repoPath } from '../testing/paths'
import { ACCENT_THEMES } from './appSettings'

const css = readFileSync(repoPath('desktop/ui/src/style.css'), 'utf8')

function block(selector: string): string | null {
  const at = css.indexOf(selector + ' {')
  if (at < 0) return null
  return css.slice(at, css.indexOf('}', at))
}

describe('the stylesheet', () => {
  it.each(ACCENT_THEMES.map((a) => a.id))('has a light and a dark primary, on-primary and ring colour for the accent %s', (id) => {
    for (const selector of [`html[data-theme='${id}']`, `html.dark[data-theme='${id}']`]) {
      const rules = block(selector)
      expect(rules, selector).not.toBeNull()
      for (const variable of ['--accent-primary', '--accent-on-primary', '--accent-ring']) expect(rules, `${selector} ${variable}`).toMatch(new RegExp(`${variable}: #[0-9a-f]{6,8};`))
    }
  })

  it('turns every slate shade round in the light scheme, and darkens the light shades the views write text in', () => {
    const light = block('html.light')!
    for (const shade of [50, 100, 200, 300, 400, 600, 700, 800, 900, 950]) expect(light).toContain(`--color-slate-${shade}:`)
    for (const family of ['rose', 'red', 'amber', 'emerald', 'sky', 'indigo', 'violet', 'purple', 'cyan'])
      for (const shade of [200, 300, 400]) expect(light).toContain(`--color-${family}-${shade}:`)
  })
})

// @vitest-environment node
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import { describe, expect, it } from 'vitest'
import en from './locales/en'

const SRC = fileURLToPath(new URL('..', import.meta.url))
const LOCALES = fileURLToPath(new URL('./locales', import.meta.url))

function sources(dir: string): string[] {
  const out: string[] = []
  for (const name of readdirSync(dir)) {
    const path = join(dir, name)
    if (path === LOCALES || name === 'node_modules') continue
    if (statSync(path).isDirectory()) out.push(...sources(path))
    else if (/\.(ts|vue)$/.test(name) && !/\.test\.ts$/.test(name)) out.push(path)
  }
  return out
}

function leafKeys(tree: object, prefix = ''): Set<string> {
  const out = new Set<string>()
  for (const [name, value] of Object.entries(tree)) {
    const path = prefix ? `${prefix}.${name}` : name
    if (typeof value === 'string') out.add(path)
    else for (const k of leafKeys(value as object, path)) out.add(k)
  }
  return out
}

// Calls with a literal first argument: t('a.b'), $t("a.b"), translate(`a.b`),
// also as i18n.global.t(...) or props.t(...). Template-literal keys with
// ${...} are computed at run time and cannot be checked here.
const CALL = /(?<![\w$])(?:\$t|t|tc|te|translate)\(\s*(['"`])([^'"`$\\\n]+)\1/g

function literalKeys(text: string): string[] {
  return [...text.matchAll(CALL)].map((m) => m[2])
}

describe('message keys used in the interface', () => {
  it('the scanner finds literal keys in the call forms the interface uses', () => {
    const sample = `
      const a = t('common.save'); const b = i18n.global.t("nav.trash", { x: 1 })
      <span>{{ $t('drive.folder_count', { count }) }}</span> translate(\`updates.later\`)
      const c = t(\`drive.\${kind}\`); const d = format('not.a.key'); const e = set('x')`
    expect(literalKeys(sample)).toEqual(['common.save', 'nav.trash', 'drive.folder_count', 'updates.later'])
  })

  it('every literal key exists in the English catalogue', () => {
    const known = leafKeys(en)
    const unknown: string[] = []
    for (const file of sources(SRC)) {
      for (const key of literalKeys(readFileSync(file, 'utf8'))) {
        if (!known.has(key)) unknown.push(`${relative(SRC, file)}: ${key}`)
      }
    }
    expect(unknown).toEqual([])
  })
})

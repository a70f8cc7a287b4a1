import { describe, expect, it } from 'vitest'
import { desktopConfig } from './config'
import { styleNonce, windowKindOf } from './window'

describe('windowKindOf', () => {
  it.each([
    ['', '', 'main'],
    ['?window=tray', '', 'tray'],
    ['?a=1&window=tray', '', 'tray'],
    ['?window=main', '', 'main'],
    ['?window=trayx', '', 'main'],
    ['?windows=tray', '', 'main'],
    ['', '#tray', 'tray'],
    ['', '#/drive', 'main'],
  ])('search %j hash %j is the %s window', (search, hash, kind) => {
    expect(windowKindOf({ search, hash })).toBe(kind)
  })
})

describe('page helpers', () => {
  it('reads the style nonce of the entry page', () => {
    expect(styleNonce()).toBe('')
    const style = document.createElement('style')
    style.setAttribute('nonce', 'abc123')
    document.head.append(style)
    expect(styleNonce()).toBe('abc123')
    style.remove()
  })

  it('reads the configuration the core defined, with empty values outside the shell', () => {
    expect(desktopConfig().siteUrl).toBe('')
    expect(Object.isFrozen(desktopConfig().objectStorage)).toBe(true)
    const config = { ...desktopConfig(), siteUrl: 'http://127.0.0.1:8787' }
    window.__KORVANTIS_CONFIG__ = config
    expect(desktopConfig().siteUrl).toBe('http://127.0.0.1:8787')
    delete window.__KORVANTIS_CONFIG__
  })
})

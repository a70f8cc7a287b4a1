import { describe, expect, it } from 'vitest'
import { deviceNameFor, getDeviceId } from './device'
import { isDragPress } from './drag'
import { detectPlatform } from './platform'
import { appViewFor } from './viewTable'

describe('what App shows', () => {
  it.each([
    [true, true, true, false, 'tray-popup'],
    [true, true, true, true, 'tray-popup'],
    [true, false, false, true, 'nothing'],
    [false, false, false, true, 'login'],
    [false, true, true, false, 'setup-required'],
    [false, true, true, true, 'drive-manager'],
    // Signed in, the account not known yet: no account's set-up or drive shows.
    [false, true, false, false, 'nothing'],
    [false, true, false, true, 'nothing'],
  ] as const)('tray %s, signed in %s, account known %s, set-up done %s → %s', (isTrayWindow, signedIn, accountKnown, setupCompleted, view) => {
    expect(appViewFor({ isTrayWindow, signedIn, accountKnown, setupCompleted })).toBe(view)
  })
})

describe('device identity', () => {
  it.each([
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15', 'Korvantis Desktop (macOS)'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Korvantis Desktop (Windows)'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'Korvantis Desktop (Linux)'],
    ['Mozilla/5.0 (X11; FreeBSD amd64)', 'Korvantis Desktop'],
    [null, 'Korvantis Desktop'],
  ])('%s → %s', (ua, name) => {
    expect(deviceNameFor(ua)).toBe(name)
  })

  it('checks macOS before Windows before Linux', () => {
    expect(detectPlatform('Linux Windows Macintosh')).toBe('macOS')
    expect(detectPlatform('Linux Windows')).toBe('Windows')
  })

  it('keeps one device id across calls and across a sign-out of the stored session', () => {
    localStorage.clear()
    const id = getDeviceId()
    expect(id).toMatch(/^[0-9a-f-]{36}$/)
    localStorage.removeItem('korvantis_auth_token')
    expect(getDeviceId()).toBe(id)
    expect(localStorage.getItem('korvantis_device_id')).toBe(id)
  })
})

describe('which presses drag the window', () => {
  document.body.innerHTML = `
    <div id="strip"><span id="plain">x</span><button id="btn"><i id="in-btn">i</i></button>
    <a id="link" href="#">a</a><input id="field"><div role="button" id="role"></div>
    <div data-no-drag><span id="marked">m</span></div></div>`
  const el = (id: string) => document.getElementById(id)
  it.each([
    ['plain', 0, true],
    ['plain', 2, false],
    ['plain', 1, false],
    ['btn', 0, false],
    ['in-btn', 0, false],
    ['link', 0, false],
    ['field', 0, false],
    ['role', 0, false],
    ['marked', 0, false],
  ])('a press on %s with button %i drags: %s', (id, button, drags) => {
    expect(isDragPress({ button, target: el(id) })).toBe(drags)
  })
})

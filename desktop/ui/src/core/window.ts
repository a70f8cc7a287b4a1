// Which of the two windows this page runs in. The tray window loads
// "index.html?window=tray"; a "tray" fragment marks it too.

export type WindowKind = 'main' | 'tray'

export function windowKindOf(location: Pick<Location, 'search' | 'hash'>): WindowKind {
  const query = new URLSearchParams(location.search)
  if (query.getAll('window').includes('tray')) return 'tray'
  if (location.hash.includes('tray')) return 'tray'
  return 'main'
}

export function currentWindowKind(): WindowKind {
  return globalThis.location ? windowKindOf(globalThis.location) : 'main'
}

// The nonce of the entry page's inline style element, for code that has to
// create a <style> element at run time (a nonce in the policy blocks any
// <style> without it). The attribute reads back empty after parsing; the
// property keeps the value.
export function styleNonce(): string {
  const el = globalThis.document?.querySelector<HTMLStyleElement>('style[nonce]')
  return el?.nonce || el?.getAttribute('nonce') || ''
}

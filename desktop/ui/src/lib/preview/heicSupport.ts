// Whether the web view shows HEIC pictures itself. Its user agent cannot
// tell: the Linux web view names Safari but has no HEIC decoder. So a tiny
// HEIC picture is loaded once and the answer kept for the page's life.

// A 16×16 HEIC picture, 549 bytes.
const PROBE = 'AAAAHGZ0eXBoZWljAAAAAG1pZjFoZWljbWlhZgAAAaxtZXRhAAAAAAAAACFoZGxyAAAAAAAAAABwaWN0AAAAAAAAAAAAAAAAAAAAAA5waXRtAAAAAAACAAAAEGlkYXQAAAAAABAAEAAAADhpbG9jAQAAAERAAAIAAQAAAAAAAAHQAAEAAAAAAAAAVQACAAEAAAAAAAAAAQAAAAAAAAAIAAAAOGlpbmYAAAAAAAIAAAAVaW5mZQIAAAEAAQAAaHZjMQAAAAAVaW5mZQIAAAAAAgAAZ3JpZAAAAADXaXBycAAAALVpcGNvAAAAdWh2Y0MBBAgAAAAAAAAAAAAe8AD8/fr6AAAPAyAAAQAXQAEMAf//BAgAAAMAnbgAAAMAAB66AkAhAAEAKkIBAQQIAAADAJ24AAADAAAeoCCBBNluqumubgQEDAgAAAMACAAAAwAIQCIAAQAGRAHBc8GJAAAAFGlzcGUAAAAAAAAAQAAAAEAAAAAUaXNwZQAAAAAAAAAQAAAAEAAAABBwaXhpAAAAAAMKCgoAAAAaaXBtYQAAAAAAAAACAAECgQIAAgIDhAAAABppcmVmAAAAAAAAAA5kaW1nAAIAAQABAAAAXW1kYXQAAABRKAGvGSGmWFj3lnasiDHcpwn/JUAAY7JyVEPTBtu8Vlc7yVaqIRXEpk9v0odphUD2Gxzg8wkwMktE1oqGj8MZA8NTK8AboLTwB1jegKwG12t4'

let answer: Promise<boolean> | null = null

function probe(): Promise<boolean> {
  if (typeof Image === 'undefined' || typeof URL.createObjectURL !== 'function') return Promise.resolve(false)
  const bytes = Uint8Array.from(atob(PROBE), (c) => c.charCodeAt(0))
  const url = URL.createObjectURL(new Blob([bytes], { type: 'image/heic' }))
  return new Promise<boolean>((resolve) => {
    const img = new Image()
    let settled = false
    const done = (ok: boolean) => {
      if (settled) return
      settled = true
      URL.revokeObjectURL(url)
      resolve(ok)
    }
    // A view that neither loads nor refuses the picture counts as unable.
    const timer = setTimeout(() => done(false), 3000)
    img.onload = () => (clearTimeout(timer), done(img.naturalWidth > 0))
    img.onerror = () => (clearTimeout(timer), done(false))
    img.src = url
  })
}

export function showsHeicNatively(): Promise<boolean> {
  answer ??= probe()
  return answer
}

/** Tests decide the answer. */
export function setHeicSupportForTests(value: boolean | null): void {
  answer = value === null ? null : Promise.resolve(value)
}

// Whether the page may show a local object URL in a frame. The program's
// page policy may refuse blob frames; a refused frame stays empty (and the
// web view may not repaint its area), so quick look asks once, with a frame
// out of sight, before it shows a document in one.

let answer: Promise<boolean> | null = null
const SETTLE_MS = 150
const GIVE_UP_MS = 3000

function probe(): Promise<boolean> {
  if (typeof document === 'undefined' || typeof URL.createObjectURL !== 'function') return Promise.resolve(false)
  const url = URL.createObjectURL(new Blob([''], { type: 'text/plain' }))
  const frame = document.createElement('iframe')
  frame.setAttribute('aria-hidden', 'true')
  frame.tabIndex = -1
  frame.style.cssText = 'position:fixed;left:-10000px;top:-10000px;width:1px;height:1px;border:0;visibility:hidden'
  return new Promise<boolean>((resolve) => {
    let refused = false
    let settled = false
    const onViolation = (e: SecurityPolicyViolationEvent) => {
      if (/^blob/.test(e.blockedURI)) refused = true
    }
    const finish = () => {
      if (settled) return
      settled = true
      document.removeEventListener('securitypolicyviolation', onViolation)
      frame.remove()
      URL.revokeObjectURL(url)
      resolve(!refused)
    }
    document.addEventListener('securitypolicyviolation', onViolation)
    // The refusal is reported as its own event; give it a moment after the load.
    frame.onload = () => setTimeout(finish, SETTLE_MS)
    setTimeout(() => {
      refused = true
      finish()
    }, GIVE_UP_MS)
    frame.src = url
    document.body.appendChild(frame)
  })
}

export function blobFramesAllowed(): Promise<boolean> {
  answer ??= probe()
  return answer
}

/** Tests decide the answer. */
export function setBlobFramesForTests(value: boolean | null): void {
  answer = value === null ? null : Promise.resolve(value)
}

// The page's side of the desktop shell: commands, facility calls and events.
//
// Messages go to WebKit's script message handler "bridge", whose postMessage
// returns a promise of the core's reply:
//
//   command:   { cmd: "<command name>", args: { ...camelCase arguments } }
//   facility:  { plugin: "<facility>", op: "<operation>", args: { ... } }
//
// The core replies with a JSON value, or rejects with its error text. A byte
// answer arrives as an object of exactly the form { "$bytes": "<base64>" }
// (arrays of numbers crawl through the message bridge) and reaches the caller
// as a Uint8Array.
//
// Calls that carry file bytes to the core (the fs facility's writes) go instead
// as POSTs to korvantis://localhost/.bridge when the page is one of the
// program's own: the bytes travel as the request's body rather than as Base64
// text in a script message, several times faster for megabytes, and the core
// checks the call as it checks a message. Pages elsewhere, and a shell that
// does not answer the route, use the script message. Calls made with
// invokeBytes (a file's range read for an upload) take the route too, and the
// core answers them with the bytes themselves as the body: they reach the
// caller as a Uint8Array over the answer's ArrayBuffer, never as text.
//
// Events from the core arrive as calls of
//   window.__KORVANTIS_EVENTS__.emit(name, payload)
// which this module defines (with listen(name, fn) too, whose fn receives one
// {event, payload} argument, for the shell's own page scripts). Should the
// shell have defined the object first, its listeners keep receiving events,
// and a `queue` of [name, payload] pairs on it is delivered once a listener
// for each name exists. The core sends a page only the events it listens to,
// once the page has told it their names as { listening: [names] }.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json }
export type Args = Record<string, unknown>
export type EventHandler<T = unknown> = (payload: T, event: string) => void
export type Unlisten = () => void

interface BridgeHandler {
  postMessage(message: unknown): Promise<unknown>
}

interface EventHub {
  emit(event: string, payload?: unknown): void
  listen?(event: string, fn: (message: { event: string; payload: unknown }) => void): Unlisten
  queue?: Array<[string, unknown]>
  /** The shell's hub: the names its own listeners hear. */
  heard?(): string[]
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { bridge?: BridgeHandler; drawn?: { postMessage(message: null): void } } }
    __KORVANTIS_EVENTS__?: EventHub
  }
}

export const NOT_IN_SHELL = 'The desktop shell is not available'

function handler(): BridgeHandler | undefined {
  const h = globalThis.window?.webkit?.messageHandlers?.bridge
  return h && typeof h.postMessage === 'function' ? h : undefined
}

/**
 * Tells the shell that this page's view is drawn. The shell keeps a window
 * off the screen until the page it loads on first showing has drawn itself;
 * after two frames the first frame with the view is on its way to the window.
 */
export function announceDrawn(): void {
  const drawn = globalThis.window?.webkit?.messageHandlers?.drawn
  if (!drawn || typeof drawn.postMessage !== 'function') return
  const post = () => {
    try {
      drawn.postMessage(null)
    } catch {
      // The shell then shows the window after its own deadline.
    }
  }
  if (typeof requestAnimationFrame !== 'function') post()
  else requestAnimationFrame(() => requestAnimationFrame(post))
}

export function isDesktopShell(): boolean {
  return handler() !== undefined
}

type FromBase64 = (text: string) => Uint8Array

export function decodeBase64(text: string): Uint8Array {
  const native = (Uint8Array as unknown as { fromBase64?: FromBase64 }).fromBase64
  if (typeof native === 'function') return native(text)
  const binary = atob(text)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
}

export function encodeBase64(bytes: Uint8Array): string {
  // The engine's own encoder, where it has one, is many times faster.
  const native = (bytes as Uint8Array & { toBase64?: () => string }).toBase64
  if (typeof native === 'function') return native.call(bytes)
  let binary = ''
  // Chunks keep String.fromCharCode's argument list small.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  }
  return btoa(binary)
}

function isBytesAnswer(value: unknown): value is { $bytes: string } {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false
  const keys = Object.keys(value)
  return keys.length === 1 && keys[0] === '$bytes' && typeof (value as { $bytes: unknown }).$bytes === 'string'
}

function decodeAnswer(value: unknown): unknown {
  return isBytesAnswer(value) ? decodeBase64(value.$bytes) : value
}

// WebKit rejects with an Error carrying the core's text; callers get the text.
function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason
  if (reason instanceof Error) return reason.message
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message
    if (typeof message === 'string') return message
  }
  return String(reason)
}

async function postToShell(h: BridgeHandler, message: object): Promise<unknown> {
  let reply: unknown
  try {
    reply = await h.postMessage(message)
  } catch (reason) {
    throw errorText(reason)
  }
  return decodeAnswer(reply)
}

const ROUTE_URL = 'korvantis://localhost/.bridge'
// Below this, a script message costs less than a request.
const ROUTE_MIN_BYTES = 64 * 1024
let routeAnswers = true

interface Message {
  cmd?: string
  plugin?: string
  op?: string
  args: Args
}

// The one Uint8Array among a message's arguments, if any.
function bytesArgument(args: Args): [string, Uint8Array] | undefined {
  for (const [key, value] of Object.entries(args)) if (value instanceof Uint8Array) return [key, value]
  return undefined
}

function routeUsable(): boolean {
  return routeAnswers && globalThis.location?.protocol === 'korvantis:' && typeof fetch === 'function'
}

function takesRoute(bytes: Uint8Array | undefined): boolean {
  return !!bytes && bytes.length >= ROUTE_MIN_BYTES && routeUsable()
}

// The request body: the message's length (4 bytes, big-endian), its JSON text, the bytes.
function routeBody(message: Message, bytes: [string, Uint8Array] | undefined): Uint8Array<ArrayBuffer> {
  const args = bytes ? { ...message.args, [bytes[0]]: { $body: true } } : message.args
  const text = new TextEncoder().encode(JSON.stringify({ ...message, args }))
  const payload = bytes?.[1]
  const body = new Uint8Array(4 + text.length + (payload?.length ?? 0))
  new DataView(body.buffer).setUint32(0, text.length)
  body.set(text, 4)
  if (payload) body.set(payload, 4 + text.length)
  return body
}

// undefined when the route did not answer (the caller then posts a message).
async function sendByRoute(message: Message, bytes: [string, Uint8Array] | undefined): Promise<{ value: unknown } | undefined> {
  let response: Response
  try {
    response = await fetch(ROUTE_URL, { method: 'POST', body: routeBody(message, bytes), cache: 'no-store' })
  } catch {
    routeAnswers = false
    return undefined
  }
  if (response.status === 422) throw await response.text()
  if (!response.ok) {
    routeAnswers = false
    return undefined
  }
  if ((response.headers.get('content-type') ?? '').startsWith('application/octet-stream')) {
    return { value: new Uint8Array(await response.arrayBuffer()) }
  }
  return { value: decodeAnswer(JSON.parse(await response.text())) }
}

async function send(message: Message, answersBytes = false): Promise<unknown> {
  const h = handler()
  if (!h) throw NOT_IN_SHELL
  tellListening()
  const bytes = bytesArgument(message.args)
  if (answersBytes ? routeUsable() : takesRoute(bytes?.[1])) {
    const answer = await sendByRoute(message, bytes)
    if (answer) return answer.value
  }
  if (bytes) message = { ...message, args: { ...message.args, [bytes[0]]: { $bytes: encodeBase64(bytes[1]) } } }
  return postToShell(h, message)
}

// Calls one of the core's commands. Rejects with the core's error text.
export function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  return send({ cmd, args }) as Promise<T>
}

// Calls a command whose answer is bytes (read_file_chunk): through the route
// they arrive as the answer's body, unencoded; elsewhere by message.
export async function invokeBytes(cmd: string, args: Args = {}): Promise<Uint8Array<ArrayBuffer>> {
  const answer = await send({ cmd, args }, true)
  if (answer instanceof Uint8Array) return answer as Uint8Array<ArrayBuffer>
  return Uint8Array.from((answer as number[] | null) ?? [])
}

// Calls an operation of one of the shell's facilities (see the grant).
export function invokeFacility<T = unknown>(plugin: string, op: string, args: Args = {}): Promise<T> {
  return send({ plugin, op, args }) as Promise<T>
}

const listeners = new Map<string, Set<EventHandler>>()

// The core sends this page only the events it listens to, so the page is told
// every change of the names, all of them each time. The changes of one turn go
// as one message, and before any call made after them: a listener added before
// a call hears the events that call causes.
let listeningChanged = false
let shellHeard: (() => string[]) | undefined

function listeningChange(): void {
  if (listeningChanged) return
  listeningChanged = true
  queueMicrotask(tellListening)
}

function tellListening(): void {
  if (!listeningChanged) return
  listeningChanged = false
  const h = handler()
  if (!h) return
  const names = new Set(shellHeard?.() ?? [])
  for (const [name, set] of listeners) if (set.size > 0) names.add(name)
  h.postMessage({ listening: [...names] }).catch((error: unknown) => {
    console.error('[Korvantis] the shell was not told which events this page listens to:', error)
  })
}

function deliver(event: string, payload: unknown): boolean {
  const set = listeners.get(event)
  if (!set || set.size === 0) return false
  for (const fn of [...set]) {
    try {
      fn(payload, event)
    } catch (error) {
      // One failing listener must not keep the event from the others.
      console.error(`[Korvantis] listener for "${event}" failed:`, error)
    }
  }
  return true
}

function installHub(): void {
  const w = globalThis.window
  if (!w) return
  const previous = w.__KORVANTIS_EVENTS__
  // A hub the shell defined before this module loaded keeps its listeners: it
  // still receives every event.
  const previousEmit = previous?.emit?.bind(previous)
  shellHeard = previous?.heard?.bind(previous)
  const hub: EventHub = {
    emit(event: string, payload: unknown = null) {
      deliver(event, payload)
      if (previousEmit) {
        try {
          previousEmit(event, payload)
        } catch (error) {
          console.error(`[Korvantis] event "${event}" failed in the shell's hub:`, error)
        }
      }
    },
    // The shell's own scripts listen with this form: one {event, payload} argument.
    listen(event, fn) {
      return listen(event, (payload, name) => fn({ event: name, payload }))
    },
    queue: previous?.queue ?? [],
  }
  try {
    Object.defineProperty(w, '__KORVANTIS_EVENTS__', { value: hub, configurable: true, writable: false })
  } catch {
    // A hub the shell made unreplaceable: take over its emit instead.
    if (previous) {
      previous.emit = (event: string, payload: unknown = null) => deliver(event, payload)
      previous.queue ??= []
    }
  }
}

function flushQueue(event: string): void {
  const queue = globalThis.window?.__KORVANTIS_EVENTS__?.queue
  if (!queue || queue.length === 0) return
  const rest: Array<[string, unknown]> = []
  for (const item of queue.splice(0)) {
    if (item[0] === event) deliver(item[0], item[1])
    else rest.push(item)
  }
  queue.push(...rest)
}

// Listens to an event of the core; returns the function that stops listening.
export function listen<T = unknown>(event: string, fn: EventHandler<T>): Unlisten {
  let set = listeners.get(event)
  if (!set) {
    set = new Set()
    listeners.set(event, set)
  }
  const entry = fn as EventHandler
  if (set.size === 0) listeningChange()
  set.add(entry)
  flushQueue(event)
  return () => {
    const current = listeners.get(event)
    if (current?.delete(entry) && current.size === 0) listeningChange()
  }
}

// Delivers an event to this page's listeners only (tests, page-local echoes).
export function emitLocal(event: string, payload: unknown = null): void {
  deliver(event, payload)
}

installHub()

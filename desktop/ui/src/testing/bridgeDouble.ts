// A stand-in of the core's bridge for tests: it records every message and
// answers commands from a table of handlers (null for unknown ones).

export interface BridgeCall {
  cmd?: string
  plugin?: string
  op?: string
  args: Record<string, unknown>
}

export type BridgeAnswer = (args: Record<string, unknown>) => unknown

export interface BridgeDouble {
  calls: BridgeCall[]
  /** What the page last said it listens to (not a call). */
  listening: string[] | null
  answers: Record<string, BridgeAnswer>
  names(): string[]
  uninstall(): void
}

export function installBridgeDouble(answers: Record<string, BridgeAnswer> = {}): BridgeDouble {
  const calls: BridgeCall[] = []
  const double: BridgeDouble = {
    calls,
    listening: null,
    answers,
    names: () => calls.map((c) => c.cmd ?? `${c.plugin}.${c.op}`),
    uninstall: () => {
      delete (window as { webkit?: unknown }).webkit
    },
  }
  ;(window as { webkit?: unknown }).webkit = {
    messageHandlers: {
      bridge: {
        async postMessage(message: BridgeCall | { listening: string[] }) {
          if ('listening' in message) {
            double.listening = message.listening
            return null
          }
          calls.push(message)
          const name = message.cmd ?? `${message.plugin}.${message.op}`
          const answer = double.answers[name]
          return answer ? await answer(message.args ?? {}) : null
        },
      },
    },
  }
  return double
}

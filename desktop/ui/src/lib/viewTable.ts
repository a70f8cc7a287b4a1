// What a window shows, by window and sign-in state (first matching row).

export type AppView = 'tray-popup' | 'nothing' | 'login' | 'setup-required' | 'drive-manager'

export function appViewFor(state: { isTrayWindow: boolean; signedIn: boolean; setupCompleted: boolean }): AppView {
  if (state.isTrayWindow) return state.signedIn ? 'tray-popup' : 'nothing'
  if (!state.signedIn) return 'login'
  return state.setupCompleted ? 'drive-manager' : 'setup-required'
}

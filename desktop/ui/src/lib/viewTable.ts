// What a window shows, by window and sign-in state (first matching row).

export type AppView = 'tray-popup' | 'nothing' | 'login' | 'setup-required' | 'drive-manager'

export function appViewFor(state: { isTrayWindow: boolean; signedIn: boolean; accountKnown: boolean; setupCompleted: boolean }): AppView {
  if (state.isTrayWindow) return state.signedIn ? 'tray-popup' : 'nothing'
  if (!state.signedIn) return 'login'
  // The set-up is the account's own: until the service says which account
  // this is, neither its wizard nor its drive shows.
  if (!state.accountKnown) return 'nothing'
  return state.setupCompleted ? 'drive-manager' : 'setup-required'
}

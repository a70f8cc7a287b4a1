// The biometric unlock module, fetched the first time a view needs it.
export const loadVaultBiometrics = () => import('../../native/vaultBiometrics')

export * from './systemFolders'
export * from './capabilities'

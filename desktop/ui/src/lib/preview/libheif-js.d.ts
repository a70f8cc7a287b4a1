// The decoder's pure-JavaScript build: only what the worker uses.
declare module 'libheif-js' {
  const libheif: unknown
  export default libheif
}

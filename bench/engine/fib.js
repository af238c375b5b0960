function fib(n) {
  if (n < 2) {
    return n
  }
  return fib(n - 1) + fib(n - 2)
}
const t0 = new Date().getTime()
const r = fib(25)
const ms = new Date().getTime() - t0
console.log("R " + r)
console.log("T " + ms)

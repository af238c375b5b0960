function counter(start) {
  let n = start
  return () => {
    n = n + 1
    return n
  }
}
const t0 = new Date().getTime()
let sum = 0
for (let i = 0; i < 20000; i++) {
  const c = counter(i)
  c()
  sum = sum + c()
}
const add = (a, b) => a + b
for (let i = 0; i < 100000; i++) {
  sum = add(sum, i) % 1000003
}
const ms = new Date().getTime() - t0
console.log("R " + sum)
console.log("T " + ms)

const N = __N__
const t0 = new Date().getTime()
const o = {}
for (let i = 0; i < N; i++) {
  o["k" + i] = i
}
let s = 0
for (let i = 0; i < N; i++) {
  s = s + o["k" + i]
}
const ms = new Date().getTime() - t0
console.log("R " + s)
console.log("T " + ms)

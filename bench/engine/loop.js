const t0 = new Date().getTime()
let s = 0
let k = 0
for (let i = 0; i < 600000; i++) {
  if (i % 3 == 0) {
    s = s + i
  } else {
    k = k + 1
  }
}
const ms = new Date().getTime() - t0
console.log("R " + s + " " + k)
console.log("T " + ms)

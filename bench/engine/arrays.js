const t0 = new Date().getTime()
let total = 0
for (let round = 0; round < 40; round++) {
  const xs = []
  for (let i = 0; i < 2000; i++) {
    xs.push(i)
  }
  const ys = xs.map((x) => x * 2).filter((x) => x % 3 == 0)
  ys.map((y) => {
    total = total + y
    return y
  })
}
const ms = new Date().getTime() - t0
console.log("R " + total)
console.log("T " + ms)

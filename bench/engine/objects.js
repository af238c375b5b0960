const t0 = new Date().getTime()
let s = 0
for (let i = 0; i < 60000; i++) {
  const p = { x: i, y: i + 1, z: 2 }
  p.x = p.x + p.y
  s = s + p.x * p.z - p.y
}
const ms = new Date().getTime() - t0
console.log("R " + s)
console.log("T " + ms)

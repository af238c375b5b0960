function point(x, y) {
  return { x: x, y: y }
}
function addp(a, b) {
  return point(a.x + b.x, a.y + b.y)
}
const t0 = new Date().getTime()
let acc = point(0, 0)
for (let i = 0; i < 60000; i++) {
  acc = addp(acc, point(i % 7, 1))
}
const ms = new Date().getTime() - t0
console.log("R " + acc.x + " " + acc.y)
console.log("T " + ms)

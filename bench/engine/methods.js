function vec(x, y) {
  return {
    x: x,
    y: y,
    add(o) {
      return vec(this.x + o.x, this.y + o.y)
    },
    dot(o) {
      return this.x * o.x + this.y * o.y
    },
  }
}
const t0 = new Date().getTime()
let acc = vec(0, 0)
let s = 0
const step = vec(1, 2)
for (let i = 0; i < 60000; i++) {
  acc = acc.add(step)
  s = s + acc.dot(step) % 7
}
const ms = new Date().getTime() - t0
console.log("R " + acc.x + " " + acc.y + " " + s)
console.log("T " + ms)

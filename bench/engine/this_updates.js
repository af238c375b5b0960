// Methods that update their object's members through `this`.
function particle(x, v) {
  return {
    x: x,
    v: v,
    hits: 0,
    step(dt) {
      this.v = this.v - this.x * dt
      this.x = this.x + this.v * dt
      const e = this.x * this.x + this.v * this.v
      this.hits = this.hits + 1
      return e
    },
  }
}
const t0 = new Date().getTime()
const ps = [particle(1, 0), particle(0, 1), particle(2, 1)]
let energy = 0
for (let i = 0; i < 60000; i++) {
  const p = ps[i % 3]
  energy = energy + p.step(0.01)
}
const ms = new Date().getTime() - t0
console.log("R " + (energy - energy % 1) + " " + ps[0].hits)
console.log("T " + ms)

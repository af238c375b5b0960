function make(depth) {
  if (depth == 0) {
    return { left: null, right: null }
  }
  return { left: make(depth - 1), right: make(depth - 1) }
}
function check(t) {
  if (t.left == null) {
    return 1
  }
  return 1 + check(t.left) + check(t.right)
}
const t0 = new Date().getTime()
let n = 0
for (let i = 0; i < 8; i++) {
  n = n + check(make(12))
}
const ms = new Date().getTime() - t0
console.log("R " + n)
console.log("T " + ms)

const t0 = new Date().getTime()
let n = 0
for (let round = 0; round < 200; round++) {
  let s = ""
  for (let i = 0; i < 200; i++) {
    s = s + "ab" + i
  }
  const parts = s.split("a")
  n = n + parts.length + s.indexOf("b199") + s.substring(5, 300).length + s.slice(10, 50).length
}
const ms = new Date().getTime() - t0
console.log("R " + n)
console.log("T " + ms)

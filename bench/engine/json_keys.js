const N = __N__
let text = "{"
for (let i = 0; i < N; i++) {
  text = text + (i ? "," : "") + "\"k" + i + "\":" + i
}
text = text + "}"
const t0 = new Date().getTime()
const o = JSON.parse(text)
const ms = new Date().getTime() - t0
console.log("R " + o["k" + (N - 1)])
console.log("T " + ms)

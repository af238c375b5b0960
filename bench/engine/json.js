const items = []
for (let i = 0; i < 2000; i++) {
  items.push({ id: i, name: "item" + i, tags: ["a", "b"], price: i * 1.5 })
}
const t0 = new Date().getTime()
let n = 0
for (let round = 0; round < 10; round++) {
  const text = JSON.stringify(items)
  const back = JSON.parse(text)
  n = n + text.length + back.length
}
const ms = new Date().getTime() - t0
console.log("R " + n)
console.log("T " + ms)

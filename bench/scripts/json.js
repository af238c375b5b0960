const rows = []
for (let i = 0; i < 10000; i++) {
  rows.push({id: i, name: "row" + i, ok: i % 2 == 0, tags: ["a", "b"]})
}
let total = 0
for (let k = 0; k < 10; k++) {
  const text = JSON.stringify(rows)
  const back = JSON.parse(text)
  total = total + back.length
}
print_result(total)

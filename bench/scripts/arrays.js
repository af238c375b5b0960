const a = []
for (let i = 0; i < 200000; i++) {
  a.push((i * 7919) % 100003)
}
const b = a.map(function (x) { return x * 2 }).filter(function (x) { return x % 3 == 0 })
b.sort(function (x, y) { return x - y })
print_result(b.length + b[0] + b[b.length - 1])

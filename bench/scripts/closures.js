function counter() {
  let n = 0
  return function () {
    n = n + 1
    return n
  }
}
const c = counter()
let last = 0
for (let i = 0; i < 1000000; i++) {
  last = c()
}
print_result(last)

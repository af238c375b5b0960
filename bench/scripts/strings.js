let s = ""
for (let i = 0; i < 200000; i++) {
  s = s + "ab"
}
print_result(s.length)

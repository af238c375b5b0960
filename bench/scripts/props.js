const o = {x: 0, y: 1, z: 2}
for (let i = 0; i < 1000000; i++) {
  o.x = o.x + o.y
  o.z = o.x - o.z
}
print_result(o.x)

function body(x, y, z, vx, vy, vz, m) {
  return { x: x, y: y, z: z, vx: vx, vy: vy, vz: vz, m: m }
}
const bodies = [
  body(0, 0, 0, 0, 0, 0, 39.47),
  body(4.84, -1.16, -0.10, 0.606, 2.81, -0.02, 0.037),
  body(8.34, 4.12, -0.4, -1.01, 1.82, 0.008, 0.011),
  body(12.89, -15.11, -0.22, 1.08, 0.868, -0.01, 0.0017),
  body(15.37, -25.9, 0.179, 0.979, 0.594, -0.034, 0.002),
]
function advance(dt) {
  const n = bodies.length
  for (let i = 0; i < n; i++) {
    const a = bodies[i]
    for (let j = i + 1; j < n; j++) {
      const b = bodies[j]
      const dx = a.x - b.x
      const dy = a.y - b.y
      const dz = a.z - b.z
      const d2 = dx * dx + dy * dy + dz * dz
      const mag = dt / d2 ** 1.5
      a.vx = a.vx - dx * b.m * mag
      a.vy = a.vy - dy * b.m * mag
      a.vz = a.vz - dz * b.m * mag
      b.vx = b.vx + dx * a.m * mag
      b.vy = b.vy + dy * a.m * mag
      b.vz = b.vz + dz * a.m * mag
    }
  }
  for (let i = 0; i < n; i++) {
    const p = bodies[i]
    p.x = p.x + dt * p.vx
    p.y = p.y + dt * p.vy
    p.z = p.z + dt * p.vz
  }
}
const t0 = new Date().getTime()
for (let k = 0; k < 4000; k++) {
  advance(0.01)
}
const ms = new Date().getTime() - t0
console.log("R " + (bodies[0].x * 1000000 - (bodies[0].x * 1000000) % 1))
console.log("T " + ms)

"""Prints the figures of a build made by scripts/build-cost: report.py OUT START END JOBS."""
import os
import sys

out, start, end, jobs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]

# CPU seconds per output file, from the launcher's log ("user system output" per line).
cpu = {}
with open(os.path.join(out, "cost.log")) as f:
    for line in f:
        parts = line.split(None, 2)
        if len(parts) != 3:
            continue
        try:
            t = float(parts[0]) + float(parts[1])
        except ValueError:
            continue  # a "Command exited with non-zero status" line
        o = parts[2].strip()
        if os.path.isabs(o):
            o = os.path.relpath(o, out)
        cpu[o] = cpu.get(o, 0.0) + t

wall = {}
with open(os.path.join(out, ".ninja_log")) as f:
    for line in f:
        if line.startswith("#"):
            continue
        s, e, _, o, _ = line.rstrip("\n").split("\t")
        wall[o] = (int(e) - int(s)) / 1000.0


def is_compile(o):
    return o.endswith((".o", ".gch", ".pch"))


compile_s = link_s = 0.0
units, refs = [], []
for o, t in cpu.items():
    if "/cost/reference_" in o or "zup_cost_reference" in o:
        refs.append(t)
    elif is_compile(o):
        compile_s += t
        units.append((t, o))
    else:
        link_s += t
refs.sort()
ref = refs[len(refs) // 2] if refs else float("nan")
units.sort(reverse=True)
print(f"build folder: {out} (-j {jobs})")
print(f"compile steps: {len(units)}")
print(f"compile_cpu_seconds: {compile_s:.0f}")
print(f"link_cpu_seconds: {link_s:.0f}")
print(f"wall_seconds: {end - start:.0f}")
print(f"reference_unit_cpu_seconds: {ref:.2f} (runs: {', '.join(f'{r:.2f}' for r in refs)})")
print("most expensive units (CPU s, wall s):")
for t, o in units[:20]:
    print(f"  {t:7.1f} {wall.get(o, float('nan')):7.1f}  {o}")
print(f"tree_cost_in_reference_units: {(compile_s + link_s) / ref:.0f}")

#!/usr/bin/env bash
# Runs bench_side_by_side N times (RUNS, default 7) and prints, per benchmark, the medians across
# runs of ratio_p50, ratio and lib_cpu_us, with the range of ratio_p50. Given two binaries, the
# runs alternate A B A B … so that both see the same machine load, and the table shows both.
#
#   bench/side_by_side.sh BINARY [BINARY_B] [-- benchmark flags]
#
# BENCH_CPUS (default 6,7) pins the runs; BENCH_FILTER (default: all but the peak-memory rows)
# selects benchmarks; RUNS sets the count; KEEP=DIR keeps each run's JSON in DIR.
set -euo pipefail

binaries=()
while [[ $# -gt 0 && "$1" != "--" ]]; do binaries+=("$1"); shift; done
[[ "${1:-}" == "--" ]] && shift
extra=("$@")
if [[ ${#binaries[@]} -lt 1 || ${#binaries[@]} -gt 2 ]]; then
  echo "usage: $0 BINARY [BINARY_B] [-- benchmark flags]" >&2
  exit 2
fi

runs="${RUNS:-7}"
cpus="${BENCH_CPUS:-6,7}"
filter="${BENCH_FILTER:--BM_PeakMemory}"
out="${KEEP:-$(mktemp -d)}"
mkdir -p "$out"

for ((run = 1; run <= runs; ++run)); do
  for index in "${!binaries[@]}"; do
    label=$([[ $index == 0 ]] && echo A || echo B)
    file="$out/$label-$run.json"
    echo "run $run/$runs ${binaries[$index]}" >&2
    taskset -c "$cpus" "${binaries[$index]}" --benchmark_filter="$filter" --benchmark_format=json \
      "${extra[@]}" >"$file"
  done
done

python3 - "$out" "$runs" "${binaries[@]}" <<'EOF'
import json, statistics, sys

out, runs, binaries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
labels = ["A", "B"][: len(binaries)]
table = {}  # name -> label -> counter -> [values]
order = []
for label in labels:
    for run in range(1, runs + 1):
        with open(f"{out}/{label}-{run}.json") as f:
            for bench in json.load(f)["benchmarks"]:
                name = bench["name"]
                if "ratio_p50" not in bench:
                    continue
                if name not in table:
                    table[name] = {}
                    order.append(name)
                cell = table[name].setdefault(label, {})
                for counter in ("ratio_p50", "ratio", "lib_cpu_us", "raw_parse_cpu_us"):
                    cell.setdefault(counter, []).append(bench[counter])

for label, binary in zip(labels, binaries):
    print(f"{label}: {binary}")
print(f"{runs} runs each, medians across runs; range is ratio_p50's lowest-highest")
width = max(len(name) for name in order) if order else 10
head = f"{'benchmark':<{width}}"
for label in labels:
    head += f" | {label} ratio_p50 (range)  ratio  lib_us  raw_us"
print(head)
for name in order:
    line = f"{name:<{width}}"
    for label in labels:
        cell = table[name].get(label)
        if not cell:
            line += " | " + " " * 40
            continue
        p50 = cell["ratio_p50"]
        med = statistics.median
        line += (f" | {med(p50):5.2f}x ({min(p50):.2f}-{max(p50):.2f})"
                 f" {med(cell['ratio']):5.2f}x {med(cell['lib_cpu_us']):7.1f} {med(cell['raw_parse_cpu_us']):7.1f}")
    print(line)
EOF

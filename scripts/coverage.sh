#!/usr/bin/env bash
# Builds with coverage (gcc --coverage, no optimisation) in build-cov, runs
# every test, and prints line and branch coverage of the library's sources
# per folder, and the total. Information for developers, not a gate: it
# fails only when the build or the tests fail.
#
#   scripts/coverage.sh            all tests
#   IPC_COVERAGE_TESTS=Service scripts/coverage.sh   a ctest -R selection
#
# The per-file figures are left in build-cov/coverage.txt and the summary in
# build-cov/coverage.json.
set -euo pipefail
cd "$(dirname "$0")/.."
IPC_SETUP_EXTRA="${IPC_SETUP_EXTRA:-} gcovr" scripts/setup-deps.sh test
dir=build-cov
cmake -S . -B "$dir" -DIPC_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DIPC_BUILD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS=--coverage -fprofile-update=atomic" "-DCMAKE_C_FLAGS=--coverage -fprofile-update=atomic" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$dir" -j "$(nproc)"
find "$dir" -name '*.gcda' -delete
only=${IPC_COVERAGE_TESTS:-}
ctest --test-dir "$dir" -j "$(nproc)" --timeout 600 ${only:+-R "$only"} --output-on-failure >"$dir/ctest.log" ||
  { tail -30 "$dir/ctest.log"; exit 1; }
tail -3 "$dir/ctest.log"

# The library's sources: every folder but the tests, examples and benchmarks.
gcovr -r . "$dir" --exclude 'tests/' --exclude 'examples/' --exclude 'bench/' --exclude "$dir/" \
  --exclude-unreachable-branches --exclude-throw-branches --gcov-ignore-parse-errors \
  --txt "$dir/coverage.txt" --json-summary "$dir/coverage.json" >/dev/null
python3 - "$dir/coverage.json" <<'PY'
import json, os, sys
data = json.load(open(sys.argv[1]))
folders = {}
for f in data["files"]:
    d = os.path.dirname(f["filename"]) or "."
    t = folders.setdefault(d, [0, 0, 0, 0])
    t[0] += f["line_covered"]; t[1] += f["line_total"]
    t[2] += f["branch_covered"]; t[3] += f["branch_total"]
def pct(a, b): return f"{100.0 * a / b:5.1f}%" if b else "    -"
print(f"{'folder':<24} {'lines':>17} {'branches':>17}")
tot = [0, 0, 0, 0]
for d in sorted(folders):
    t = folders[d]
    tot = [x + y for x, y in zip(tot, t)]
    print(f"{d + '/':<24} {pct(t[0], t[1])} {t[0]:>5}/{t[1]:<5} {pct(t[2], t[3])} {t[2]:>5}/{t[3]:<5}")
print(f"{'total':<24} {pct(tot[0], tot[1])} {tot[0]:>5}/{tot[1]:<5} {pct(tot[2], tot[3])} {tot[2]:>5}/{tot[3]:<5}")
PY

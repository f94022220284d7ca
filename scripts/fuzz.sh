#!/usr/bin/env bash
# Usage: scripts/fuzz.sh TARGET_BINARY SEED_DIR WORK_DIR
#
# Fuzzes one AFL++ target (built in build/fuzz-afl/fuzz) starting from the
# seed corpus SEED_DIR, for FUZZ_SECONDS seconds (default 20) or, when
# FUZZ_EXECS is set, for about that many executions. AFL++ keeps its queue,
# crashes and hangs under WORK_DIR/default, which is emptied first.
#
# Prints the run's figures (executions, executions per second, edges found
# and the share of the coverage map they fill) and fails when AFL++ saved a
# crash or a hang, naming the inputs: reproduce one with
# build/tests/fuzz_<target>_replay FILE, and once it is mended keep the input
# under tests/fuzz/regressions/<target>/ so that `make test` replays it.
set -euo pipefail

if (($# != 3)); then
  echo "usage: $0 TARGET_BINARY SEED_DIR WORK_DIR" >&2
  exit 2
fi
binary=$1
seeds=$2
work=$3
seconds=${FUZZ_SECONDS:-20}

if [[ ! -x "$binary" ]]; then
  echo "fuzz: $binary is missing (build it with: cmake --build build --target fuzz_afl)" >&2
  exit 1
fi
rm -rf "$work"
mkdir -p "$work"

limit=(-V "$seconds")
guard=$((seconds + 120))  # calibration and the seeds' dry run come on top
if [[ -n "${FUZZ_EXECS:-}" ]]; then
  limit=(-E "$FUZZ_EXECS")
  guard=$((7 * 24 * 3600))
fi

# - No CPU binding (the tests run other programs beside the fuzzer), no
#   status screen, no check of the CPU governor or of where the kernel sends
#   core dumps (a machine's own settings, not ours to change).
# - The sanitizers abort on their first report, so that AFL++ sees a crash;
#   leaks are left to the replay tests under `make sanitize`, since a
#   persistent-mode process never exits between inputs.
# - -t: an input that keeps one execution busy for 5 s counts as a hang.
status=0
AFL_NO_AFFINITY=1 AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 \
  AFL_SKIP_CRASHES=0 AFL_QUIET=1 \
  ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1 \
  UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0 \
  timeout "$guard" afl-fuzz "${limit[@]}" -t 5000 -m none -i "$seeds" -o "$work" -- "$binary" \
  >"$work/afl-fuzz.log" 2>&1 || status=$?

stats="$work/default/fuzzer_stats"
if [[ ! -f "$stats" ]]; then
  echo "fuzz: afl-fuzz ended with status $status before fuzzing; its output:" >&2
  tail -n 40 "$work/afl-fuzz.log" >&2
  exit 1
fi
figure() { awk -F' *: *' -v key="$1" '$1 == key { print $2 }' "$stats"; }
echo "fuzz $(basename "$binary"): $(figure execs_done) executions, $(figure execs_per_sec)/s," \
  "$(figure edges_found) edges ($(figure bitmap_cvg) of the map), corpus $(figure corpus_count)," \
  "crashes $(figure saved_crashes), hangs $(figure saved_hangs)"

found=()
for kind in crashes hangs; do
  for input in "$work"/default/"$kind"/id:*; do
    [[ -e "$input" ]] && found+=("$input")
  done
done
if ((${#found[@]} > 0)); then
  echo "fuzz: AFL++ saved ${#found[@]} failing input(s):" >&2
  printf '  %s\n' "${found[@]}" >&2
  exit 1
fi
if ((status != 0)); then
  echo "fuzz: afl-fuzz ended with status $status; its output:" >&2
  tail -n 40 "$work/afl-fuzz.log" >&2
  exit 1
fi

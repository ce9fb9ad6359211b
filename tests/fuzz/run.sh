#!/usr/bin/env bash
# Builds the C++ core and the fuzz drivers with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, replays the stored findings (regressions/), then runs each libFuzzer
# driver for a given time from the seeds that make_seeds.py writes.
#
#   bash tests/fuzz/run.sh [seconds per driver, default 60] [driver ...]
#   QUOREL_FUZZ_CTEST=1 bash tests/fuzz/run.sh 0     # also the whole GoogleTest suite, sanitized
#
# Needs clang with its sanitizer runtimes and libFuzzer (Debian's clang-14, libclang-rt-14-dev and
# libfuzzer-14-dev, installed when missing);
# the normal build and CI do not. Everything goes to build/fuzz: the corpus grows in corpus/,
# inputs that fail (crash, sanitizer report, failed check, timeout, memory limit) land in
# findings/<driver>/. A finding worth keeping is minimised (fuzz_<driver> -minimize_crash=1
# -runs=10000 <file>) and stored in tests/fuzz/regressions/<driver>/, which the normal C++
# suite replays.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
secs=${1:-60}
[ $# -gt 0 ] && shift
out=$root/build/fuzz

# 1. clang with libFuzzer.
cxx=""
for c in clang++ clang++-19 clang++-16 clang++-14; do
  if command -v "$c" >/dev/null && echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, long) { return 0; }' |
      "$c" -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - 2>/dev/null; then
    cxx=$c
    break
  fi
done
if [ -z "$cxx" ]; then
  echo "fuzz: installing clang-14, libclang-rt-14-dev and libfuzzer-14-dev"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev libfuzzer-14-dev
  cxx=clang++-14
fi

# 2. The sanitized build. The JSON parser's arenas give way to plain allocations under ASan.
venv=${QUOREL_VENV:-$root/.venv}
[ -d "$venv/bin" ] && export PATH=$venv/bin:$PATH  # cmake and ninja as setup.sh installs them
cmake_bin=$(command -v cmake)
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g"
"$cmake_bin" -S . -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUOREL_PACKAGES=none -DQUOREL_BUILD_TESTS=ON -DQUOREL_FUZZ=ON \
  -DCMAKE_CXX_FLAGS="$flags -fsanitize=fuzzer-no-link" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
"$cmake_bin" --build "$out"

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
mkdir -p "$out/tmp"
export TMPDIR=$out/tmp

# 3. The stored findings, sanitized (and the whole suite when asked).
"$out/tests/cpp/fuzz/test_fuzz_regressions" --gtest_brief=1
if [ "${QUOREL_FUZZ_CTEST:-0}" = 1 ]; then
  ctest --test-dir "$out" --output-on-failure
fi

# 4. Fuzzing, one driver after another.
python3 tests/fuzz/make_seeds.py "$out/seeds" >/dev/null
drivers=("$@")
if [ ${#drivers[@]} -eq 0 ]; then
  for f in "$out"/tests/cpp/fuzz/fuzz_*; do drivers+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
[ "$secs" -gt 0 ] || exit 0
failed=()
for d in "${drivers[@]}"; do
  mkdir -p "$out/corpus/$d" "$out/findings/$d"
  echo "fuzz: $d for ${secs}s"
  seeds=("$out/seeds/$d")
  [ -d "tests/fuzz/regressions/$d" ] && seeds+=("tests/fuzz/regressions/$d")
  if ! "$out/tests/cpp/fuzz/fuzz_$d" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2560 -malloc_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$out/findings/$d/" \
      "$out/corpus/$d" "${seeds[@]}" >"$out/findings/$d.log" 2>&1; then
    failed+=("$d")
    echo "fuzz: $d found something: $(ls "$out/findings/$d" | head -3 | tr '\n' ' ')(log: $out/findings/$d.log)"
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "$out/findings/$d.log" | tail -1 || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}"
  exit 1
fi
echo "fuzz: nothing found in ${drivers[*]}"

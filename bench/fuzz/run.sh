#!/bin/sh
# Builds the fuzz targets with clang's libFuzzer and the address sanitizer in a build folder of
# their own, and runs each on its seed corpus for a bounded time. Not part of CI.
#
#   bench/fuzz/run.sh [SECONDS_PER_TARGET] [TARGET...]
#
# Environment: QZ_FUZZ_BUILD_DIR (default build-fuzz), CC / CXX (default clang / clang++).
# New inputs the fuzzer finds go to a scratch copy of the corpus, so the seeds in the tree stay
# small; a crash leaves its input as crash-* in the build folder's fuzz/ and the run fails.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build_dir=${QZ_FUZZ_BUILD_DIR:-$source_dir/build-fuzz}
seconds=${1:-30}
[ $# -gt 0 ] && shift
cc=${CC:-clang}
cxx=${CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "run.sh: $cxx is not installed; install the Debian package clang" >&2
    exit 2
fi
# libFuzzer's runtime comes with compiler-rt, packaged apart from clang itself.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" 2>"$probe/log"; then
    cat "$probe/log" >&2
    echo "run.sh: $cxx cannot link libFuzzer; install the Debian package libclang-rt-dev" \
         "(compiler-rt: libclang_rt.fuzzer and the address sanitizer)" >&2
    exit 2
fi

cmake -S "$source_dir" -B "$build_dir" -G Ninja \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQZ_FUZZ=ON -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCH=OFF -DQZ_WARNINGS_AS_ERRORS=OFF >/dev/null
cmake --build "$build_dir" --target fuzz_targets -j "${QZ_FUZZ_JOBS:-3}"

if [ $# -eq 0 ]; then
    set -- backup_header registry_backup regedit4 channel_records malware_report ini
fi
failed=""
scratch="$build_dir/fuzz/tmp"
mkdir -p "$scratch"
export QZ_FUZZ_TMP="$scratch"
for target in "$@"; do
    corpus="$build_dir/fuzz/corpus-$target"
    mkdir -p "$corpus"
    echo "== fuzz_$target: $seconds s"
    # ASan's leak check is off: the registry store and the caches live as long as the process.
    if ! (cd "$build_dir/fuzz" &&
          ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 ./"fuzz_$target" \
              -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
              "$corpus" "$here/corpus/$target"); then
        failed="$failed $target"
    fi
    # What a crashed run could not remove itself.
    rm -rf "$scratch"/qz-fuzz-*
done
if [ -n "$failed" ]; then
    echo "run.sh: crashes or broken invariants in:$failed (inputs in $build_dir/fuzz/crash-*)" >&2
    exit 1
fi
echo "run.sh: every target ran $seconds s without a crash"

# What every test stage starts with, so that each one also runs alone
# (bash scripts/test-stages/NN-name.sh): the repository root as the working
# directory, the base packages, the job count and ctest's output on failure.
cd "$(dirname "${BASH_SOURCE[0]}")/.."
scripts/install-deps.sh base
export JOBS=${JOBS:-$(nproc)}
export CTEST_OUTPUT_ON_FAILURE=1
# The libFuzzer targets, one per fuzz/*_fuzzer.cpp.
fuzz_targets() {
  local source
  for source in fuzz/*_fuzzer.cpp; do basename "$source" .cpp; done
}

#!/usr/bin/env bash
# Runs every libFuzzer target (the fuzz preset) for a while on its corpus and prints, per
# target, the executions, the coverage reached and the crashes found.
#
#   scripts/fuzz-campaign.sh [MINUTES]     the campaign: MINUTES per target (default 10). New
#                                          inputs are kept in build/fuzz/corpus/<target>, which
#                                          later runs start from; --save merges them (minimised)
#                                          into tests/fuzz/corpus/<target>.
#   scripts/fuzz-campaign.sh --ci SECONDS  the short run of the CI: the committed corpus only,
#                                          nothing kept.
# Other options: --only NAME (repeatable) runs only those targets; --jobs N runs N targets at
# once (default 1). Crashes land in build/fuzz/artifacts/<target>/; the script fails when any
# target crashed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=600
ci=0
save=0
jobs=1
only=()
while [ $# -gt 0 ]; do
  case "$1" in
    --ci) ci=1; seconds=${2:?--ci needs seconds}; shift 2 ;;
    --save) save=1; shift ;;
    --only) only+=("${2:?--only needs a name}"); shift 2 ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) seconds=$(( $1 * 60 )); shift ;;
  esac
done

[ -f build/fuzz/CMakeCache.txt ] || cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mapfile -t targets < <(ls tests/fuzz/*.cpp | xargs -n1 basename | sed 's/\.cpp$//')
if [ ${#only[@]} -gt 0 ]; then targets=("${only[@]}"); fi

out=build/fuzz/campaign
mkdir -p "$out"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Larger inputs only where the format needs them (archives).
max_len() {
  case "$1" in
    zip_extract) echo 65536 ;;
    config_gen|settings|profile_decode|bridge_middleware) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

run_one() {
  local t=$1
  local bin=build/fuzz/bin/fuzz_$t
  local seeds=tests/fuzz/corpus/$t
  local work artifacts=build/fuzz/artifacts/$t
  mkdir -p "$seeds" "$artifacts"
  if [ "$ci" = 1 ]; then
    work=$scratch/$t
  else
    work=build/fuzz/corpus/$t
  fi
  mkdir -p "$work"
  local dict=()
  case "$t" in
    launch_message|config_gen|bridge_middleware|rpc_args|profile_decode|ota_manifest|\
    integrity_manifest|settings|ewma_journal|shell_emit) dict=(-dict=tests/fuzz/json.dict) ;;
  esac
  # New inputs go to the first folder; the committed seeds are read, never written.
  "$bin" "$work" "$seeds" "${dict[@]}" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -max_len="$(max_len "$t")" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" >"$out/$t.log" 2>&1 || true
  if [ "$save" = 1 ]; then
    "$bin" -merge=1 "$seeds" "$work" >>"$out/$t.merge.log" 2>&1 || true
  fi
}

export -f run_one max_len
export ci save seconds scratch out

stamp=$out/.started
touch "$stamp"
echo "fuzzing ${#targets[@]} targets, $seconds s each, $jobs at a time"
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

failed=0
printf '%-20s %12s %8s %8s %8s\n' target executions cov ft crashes
for t in "${targets[@]}"; do
  log=$out/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  line=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  crashes=$(find "build/fuzz/artifacts/$t" -maxdepth 1 -type f \
    \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) \
    -newer "$stamp" 2>/dev/null | wc -l)
  if grep -q -E '^==[0-9]+==ERROR|^SUMMARY: |fuzz check failed' "$log"; then
    crashes=$(( crashes > 0 ? crashes : 1 ))
  fi
  printf '%-20s %12s %8s %8s %8s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$crashes"
  if [ "$crashes" -gt 0 ] || [ -z "$execs" ]; then
    failed=1
    echo "  see $log" >&2
  fi
done
exit $failed

#!/usr/bin/env bash
# The whole test suite, set-up included.
#   scripts/test.sh            every stage in scripts/stages/, in the order of their numbers
#   scripts/test.sh NAME...    only these stages (e.g. scripts/test.sh native arm)
# A stage is scripts/stages/NN-NAME.sh; it installs its own packages (scripts/deps.sh) and
# exits non-zero on failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export GRUNHALD_ROOT=$root
# The Python the stages run imports the shared package (grunhaldtools/) from here.
export PYTHONPATH=$root

mapfile -t all < <(cd "$root/scripts/stages" && ls [0-9][0-9]-*.sh)
selected=()
if (($#)); then
    for name in "$@"; do
        match=$(printf '%s\n' "${all[@]}" | grep -x "[0-9][0-9]-$name.sh" || true)
        [[ -n "$match" ]] || { echo "test.sh: no stage '$name' (have: ${all[*]})" >&2; exit 2; }
        selected+=("$match")
    done
else
    selected=("${all[@]}")
fi

total=$SECONDS
for stage in "${selected[@]}"; do
    echo "== ${stage%.sh}"
    start=$SECONDS
    bash "$root/scripts/stages/$stage"
    echo "== ${stage%.sh} passed in $((SECONDS - start)) s"
done
echo "== all passed in $((SECONDS - total)) s"

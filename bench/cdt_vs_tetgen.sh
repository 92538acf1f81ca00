#!/usr/bin/env bash
# The tetrahedraliser beside TetGen on the same inputs: Delaunay insertion of 10^5 and 10^6
# random points in a cube and the quality mesh of a sphere of 99,372 surface triangles.
# Prints tetrahedra per second for both, their ratio, the peak memory per tetrahedron and the
# smallest dihedral angle of the quality meshes, all from one run.
#
#   bench/cdt_vs_tetgen.sh [build dir, default build/release] [--quick]
# TetGen comes from scripts/setup-bench (/usr/bin/tetgen); it is only run, as a program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
quick=${2:-}
bench="$build/bench/bench_cdt"
tetgen=${TETGEN:-/usr/bin/tetgen}
[ -x "$bench" ] || { echo "build bench_cdt first: scripts/build release bench_cdt" >&2; exit 1; }
[ -x "$tetgen" ] || { echo "no TetGen at $tetgen (scripts/setup-bench)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ours=$("$bench" --write "$work" $quick)
echo "$ours"
echo

# Runs TetGen with the given switches on a file and prints: tetrahedra, meshing seconds (its own
# total less its output), peak resident kB.
run_tetgen() {
    local switches=$1 file=$2
    local log="$work/tetgen.log" timing="$work/time.log"
    /usr/bin/time -f "%M" -o "$timing" "$tetgen" "$switches" "$file" > "$log" 2>&1
    local tets total output
    tets=$(sed -n 's/^ *Mesh tetrahedra: *\([0-9]*\).*/\1/p' "$log")
    total=$(sed -n 's/^Total running seconds: *\([0-9.]*\).*/\1/p' "$log")
    output=$(sed -n 's/^Output seconds: *\([0-9.]*\).*/\1/p' "$log")
    echo "$tets $(awk -v t="$total" -v o="${output:-0}" 'BEGIN { printf "%.3f", t - o }') $(cat "$timing")"
}

compare() {  # name, our line, TetGen figures
    local name=$1 line=$2 tg=$3
    local our_tets our_s our_mb tg_tets tg_s tg_kb
    our_tets=$(awk '{ for (i = 1; i <= NF; ++i) if ($(i + 1) == "tets") { print $i; exit } }' <<< "$line")
    our_s=$(awk '{ for (i = 1; i <= NF; ++i) if ($(i + 1) == "s") { print $i; exit } }' <<< "$line")
    our_mb=$(awk '{ for (i = 1; i <= NF; ++i) if ($(i + 1) == "MB") { print $i; exit } }' <<< "$line")
    read -r tg_tets tg_s tg_kb <<< "$tg"
    awk -v n="$name" -v ot="$our_tets" -v os="$our_s" -v om="$our_mb" -v tt="$tg_tets" -v ts="$tg_s" -v tk="$tg_kb" 'BEGIN {
        ours = ot / os; theirs = tt / ts
        printf "%-22s ours %9d tets %8.3f s %10.0f tets/s %6.0f B/tet | TetGen %9d tets %8.3f s %10.0f tets/s %6.0f B/tet | tets/s ratio %.2f, time ours/TetGen %.2f\n",
               n, ot, os, ours, om * 1048576 / ot, tt, ts, theirs, tk * 1024 / tt, ours / theirs, os / ts }'
}

# For the insertion, TetGen's own time of its Delaunay tetrahedralisation (its point sorting
# included, the reading of its input file not), as ours is timed from points in memory.
for n in 100000 1000000; do
    [ -n "$quick" ] && [ "$n" = 1000000 ] && continue
    line=$(grep "delaunay $n points" <<< "$ours")
    read -r tg_tets tg_total tg_kb <<< "$(run_tetgen -V "$work/points_$n.node")"
    tg_delaunay=$(sed -n 's/^Delaunay seconds: *\([0-9.]*\).*/\1/p' "$work/tetgen.log")
    compare "delaunay $n" "$line" "$tg_tets ${tg_delaunay:-$tg_total} $tg_kb"
done

# The sphere three times: TetGen with the radius-edge bound 1.414 of a quality mesh (about five
# times our tetrahedron count); with a looser bound that gives a count like ours; and with that
# bound but without TetGen's mesh optimisation (-O0), whose flips and smoothing reach interior
# tetrahedra, where ours improve only slivers on the boundary. The smallest dihedral angle of
# each mesh stands on its line.
line=$(grep "^sphere" <<< "$ours")
our_dihedral=$(grep -o '[0-9.]* deg' <<< "$line" | cut -d' ' -f1)
loose=${TETGEN_LOOSE_RATIO:-10}
for switches in "-pq1.414V" "-pq${loose}V" "-pq${loose}O0V"; do
    figures=$(run_tetgen "$switches" "$work/sphere.smesh")
    tg_dihedral=$("$bench" --dihedral "$work/sphere.1.node" "$work/sphere.1.ele")
    compare "sphere $switches" "$line" "$figures"
    echo "    min dihedral: ours $our_dihedral deg, TetGen $tg_dihedral deg"
done

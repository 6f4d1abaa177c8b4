#!/bin/sh
# Appends receipts with the reference (openpyxl + xlwt) and with kalvido-bench-tables to
# the same starting workbooks, and prints the medians side by side with their ratio.
#
#   bench/run_tables.sh BUILD_DIR [OUT_DIR] [SIZES] [REFERENCE_SCRIPT]
#
# SIZES is a comma-separated list of data-row counts (default 10000,65535). The reference
# makes 5 appends per size (3 from 65,535 rows on); kalvido makes three times as many, so
# that its much shorter median is less at the mercy of other load on the machine.
set -eu
build=${1:?usage: run_tables.sh BUILD_DIR [OUT_DIR] [SIZES] [REFERENCE_SCRIPT]}
out=${2:-/tmp/kalvido-bench-tables}
sizes=${3:-10000,65535}
reference=${4:-/work/shared/bench/reference_append.py}
bench="$build/bench/tables/kalvido-bench-tables"

rm -rf "$out"
mkdir -p "$out"
/usr/bin/python3 "$reference" "$out/reference" --sizes "$sizes" --no-fidelity --load-reps 1 \
    > "$out/reference.txt"
cat "$out/reference.txt"
echo
# The reference never flushes its files to disk; kalvido does at every save, so the
# reference's dirty pages go to disk first rather than into kalvido's flushes.
sync

for n in $(echo "$sizes" | tr ',' ' '); do
    k=5
    [ "$n" -ge 65535 ] && k=3
    dir="$out/ours/N$n"
    mkdir -p "$dir"
    cp "$out/reference/N$n/start.xlsx" "$dir/Чеки.xlsx"
    cp "$out/reference/N$n/start.csv" "$dir/Чеки.csv"
    "$bench" --dir "$dir" --rows 0 --appends $((k * 3)) > "$out/ours-$n.txt"
    echo "N=$n kalvido: $(tail -n 2 "$out/ours-$n.txt" | head -n 1)"
    echo "N=$n kalvido: $(tail -n 1 "$out/ours-$n.txt")"
done
echo

/usr/bin/python3 - "$out" "$sizes" <<'PY'
import json, os, sys
out, sizes = sys.argv[1], [int(n) for n in sys.argv[2].split(",")]
reference = {r["n"]: r for r in json.load(open(os.path.join(out, "reference", "results.json")))["append"]}
# Ours builds and flushes the XLS while the workbook is written, so the two are one figure.
print("%7s %12s %12s %8s %10s %8s %14s %12s %12s" % (
    "N", "ref_total_ms", "our_total_ms", "ratio", "ref_xlsx", "ref_xls", "our_xlsx+xls",
    "ref_rss_mib", "our_rss_mib"))
for n in sizes:
    last = open(os.path.join(out, "ours-%d.txt" % n)).read().strip().splitlines()[-1]
    ours = dict(item.split("=") for item in last.split()[1:])
    ref = reference[n]["median"]
    total = float(ours["total"])
    print("%7d %12.1f %12.1f %7.0fx %10.1f %8.1f %14.1f %12.1f %12.1f" % (
        n, ref["total"] * 1000, total, ref["total"] * 1000 / total, ref["xlsx"] * 1000,
        ref["xls"] * 1000, float(ours["xlsx+xls"]), reference[n]["rss_peak_mib"],
        float(ours["peak_rss_mib"])))
PY

# The median of each figure over runs: one line of key=value pairs per run in, one line out, in the
# keys' order of the first run. Usage: printf '%s\n' "$run1" "$run2" "$run3" | awk -f median_kv.awk
function sort_values(a, n,   i, j, v) {
  for (i = 2; i <= n; i++) {
    v = a[i]
    for (j = i - 1; j >= 1 && a[j] + 0 > v + 0; j--) a[j + 1] = a[j]
    a[j + 1] = v
  }
}
{
  for (f = 1; f <= NF; f++) {
    split($f, pair, "=")
    if (NR == 1) order[++keys] = pair[1]
    values[pair[1], NR] = pair[2]  # kept as written, sorted as numbers
  }
}
END {
  for (k = 1; k <= keys; k++) {
    for (r = 1; r <= NR; r++) column[r] = values[order[k], r]
    sort_values(column, NR)
    # An even count takes the lower middle, so every figure is one that was measured.
    printf "%s%s=%s", (k > 1 ? " " : ""), order[k], column[int((NR + 1) / 2)]
  }
  print ""
}

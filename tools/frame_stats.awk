# Frame statistics from a game double results file.
# Usage: awk -v label=NAME -v cap_ms=16.667 -v skip=2 -f frame_stats.awk results.txt
# Frame records: frame <index> <interval_ms> <game_ms> <own_ms> <work_ms> <cpu_ms>
# Prints one human line, then sets of key=value on a line starting with "kv".
function percentile(sorted, n, p,   i) {
  i = int(p * (n - 1) + 0.5) + 1
  return sorted[i]
}
function sort_values(a, n,   i, j, v) {  # insertion sort: a few thousand values at most
  for (i = 2; i <= n; i++) {
    v = a[i]
    for (j = i - 1; j >= 1 && a[j] > v; j--) a[j + 1] = a[j]
    a[j + 1] = v
  }
}
$1 == "frame" && $2 >= skip {
  n++
  interval[n] = $3; game[n] = $4; work[n] = $6
  sum += $3; game_sum += $4
  if (cap_ms > 0 && $3 >= cap_ms - 1 && $3 <= cap_ms + 1) within++
  if (NF >= 7 && $7 != "-") { busy[++nb] = $7 - $6; if (busy[nb] < 0) busy[nb] = 0 }
}
END {
  if (n == 0) { print label ": no frames"; exit 1 }
  sort_values(interval, n)
  mean = sum / n
  line = sprintf("%-10s frames %4d  interval ms: mean %6.2f  p1 %6.2f  p50 %6.2f  p99 %6.2f  max %7.2f  within 1 ms of %.2f: %5.1f%%  game ms/frame %.2f",
                 label, n, mean, percentile(interval, n, 0.01), percentile(interval, n, 0.50),
                 percentile(interval, n, 0.99), interval[n], cap_ms, 100 * within / n, game_sum / n)
  kv = sprintf("%s_mean_ms=%.3f %s_p1_ms=%.3f %s_p50_ms=%.3f %s_p99_ms=%.3f %s_max_ms=%.3f %s_within_1ms_pct=%.1f",
               label, mean, label, percentile(interval, n, 0.01), label, percentile(interval, n, 0.50),
               label, percentile(interval, n, 0.99), label, interval[n], label, 100 * within / n)
  if (nb > 0) {
    sort_values(busy, nb)
    line = line sprintf("  busy-wait ms/frame p50 %.2f p99 %.2f", percentile(busy, nb, 0.5), percentile(busy, nb, 0.99))
    kv = kv sprintf(" %s_busywait_p50_ms=%.3f %s_busywait_p99_ms=%.3f", label, percentile(busy, nb, 0.5), label, percentile(busy, nb, 0.99))
  }
  print line
  print "kv " kv
}

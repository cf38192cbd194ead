# Frame statistics from a game double results file, judged against the cap the plug-in applies.
# Usage: awk -v label=NAME -v cap_ms=16 [-v nominal_ms=16.667] [-v paranoia=1] -v skip=2 \
#            -f frame_stats.awk results.txt
# Frame records: frame <index> <interval_ms> <game_ms> <own_ms> <work_ms> <cpu_ms> <cpu_total_ms>
#                <tick> <polled_at_ms> <poll_ms> <device_ms>
# Prints one human line; when the system mouse's poll was timed (--time-device), a line on the
# plug-in's own pacing and one on where late frames come from; then the figures as key=value on a
# line starting with "kv".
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
function abs(x) { return x < 0 ? -x : x }
function floor(x) { return x == int(x) || x >= 0 ? int(x) : int(x) - 1 }
# Why frame $2 ended more than 1 ms after the cap. The manager ended its wait when the system mouse's
# poll began (m); its clock is the performance counter in whole ms (timeGetTime under Wine), so it
# aimed at floor(previous m) + cap. Whichever of the wait's overrun and the poll is larger is blamed.
function late_cause(m, previous_m, poll_start,   required, overrun) {
  required = floor(poll_start) - floor(previous_m)
  overrun = m - (floor(previous_m) + cap_ms)
  if ($12 >= overrun) return "poll"
  if (required >= cap_ms) return "work"
  return cap_ms - required > paranoia ? "sleep" : "spin"
}
BEGIN { if (nominal_ms == "") nominal_ms = cap_ms; if (paranoia == "") paranoia = 1 }
$1 == "frame" {
  m = $10 - $12  # the poll's start inside the plug-in; meaningful only with a timed device poll
  if ($2 >= skip) {
    n++
    interval[n] = $3; sum += $3; game_sum += $4
    deviation[n] = abs($3 - cap_ms)
    if (deviation[n] <= 1) within++
    if (abs($3 - nominal_ms) <= 1) within_nominal++
    if (NF >= 7 && $7 != "-") { busy[++nb] = $7 - $6; if (busy[nb] < 0) busy[nb] = 0 }
    if (NF >= 12 && $12 != "-") {
      # The plug-in's own pacing: from the end of one wait to the end of the next.
      own_deviation[++timed] = abs(m - previous_m - cap_ms)
      if (own_deviation[timed] <= 1) own_within++
      if ($3 > cap_ms + 1) { late++; cause[late_cause(m, previous_m, $10 - $11)]++ }
      if ($3 < cap_ms - 1) { early++; if (previous_device > 1) early_after_poll++ }
    }
  }
  previous_m = m; previous_device = $12
}
END {
  if (n == 0) { print label ": no frames"; exit 1 }
  sort_values(interval, n)
  sort_values(deviation, n)
  mean = sum / n
  line = sprintf("%-10s frames %4d  interval ms: mean %6.2f  p1 %6.2f  p50 %6.2f  p99 %6.2f  max %7.2f  within 1 ms of %g: %5.1f%% (of %g: %5.1f%%)  distance p99 %5.2f  game ms/frame %.2f",
                 label, n, mean, percentile(interval, n, 0.01), percentile(interval, n, 0.50),
                 percentile(interval, n, 0.99), interval[n], cap_ms, 100 * within / n, nominal_ms,
                 100 * within_nominal / n, percentile(deviation, n, 0.99), game_sum / n)
  kv = sprintf("%s_mean_ms=%.3f %s_p1_ms=%.3f %s_p50_ms=%.3f %s_p99_ms=%.3f %s_max_ms=%.3f %s_within_1ms_pct=%.1f %s_within_1ms_of_nominal_pct=%.1f %s_dev_p99_ms=%.3f",
               label, mean, label, percentile(interval, n, 0.01), label, percentile(interval, n, 0.50),
               label, percentile(interval, n, 0.99), label, interval[n], label, 100 * within / n,
               label, 100 * within_nominal / n, label, percentile(deviation, n, 0.99))
  if (nb > 0) {
    sort_values(busy, nb)
    line = line sprintf("  busy-wait ms/frame p50 %.2f p99 %.2f", percentile(busy, nb, 0.5), percentile(busy, nb, 0.99))
    kv = kv sprintf(" %s_busywait_p50_ms=%.3f %s_busywait_p99_ms=%.3f", label, percentile(busy, nb, 0.5), label, percentile(busy, nb, 0.99))
  }
  print line
  if (timed > 0) {
    sort_values(own_deviation, timed)
    printf "%-10s end of wait to end of wait: within 1 ms of %g: %5.1f%%  distance p99 %5.2f\n", label, cap_ms,
           100 * own_within / timed, percentile(own_deviation, timed, 0.99)
    kv = kv sprintf(" %s_wait_within_1ms_pct=%.1f %s_wait_dev_p99_ms=%.3f", label, 100 * own_within / timed,
                    label, percentile(own_deviation, timed, 0.99))
    printf "%-10s late (> %g ms): %d: Sleep returned late %d, spin %d, game's work %d, mouse poll %d;  early (< %g ms): %d, %d right after a slow poll\n",
           label, cap_ms + 1, late, cause["sleep"], cause["spin"], cause["work"], cause["poll"], cap_ms - 1, early, early_after_poll
    kv = kv sprintf(" %s_late=%d %s_late_sleep=%d %s_late_spin=%d %s_late_work=%d %s_late_poll=%d", label, late,
                    label, cause["sleep"], label, cause["spin"], label, cause["work"], label, cause["poll"])
  }
  print "kv " kv
}

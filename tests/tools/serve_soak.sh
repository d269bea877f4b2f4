# What a serve soak must leave behind, native or under Wine; sourced after
# checks.sh. The caller has measured fds_before/fds_after and
# rss_before/rss_after around 200 client cycles and loaded the summary.
# soak_verdict LABEL RSS_BOUND: RSS_BOUND is the KiB the allocator may keep,
# or none where shadow memory grows by itself.
soak_verdict() {
  local label=$1 bound=$2
  echo "$label: descriptors $fds_before before, $fds_after after; resident $rss_before KiB" \
    "before, $rss_after KiB after"
  [ "$fds_after" = "$fds_before" ] || fail "descriptors: $fds_before before, $fds_after after"
  # Allocator noise stays far below what 200 clients' buffers would keep.
  [ "$bound" = none ] || [ "$rss_after" -le $((rss_before + bound)) ] ||
    fail "resident memory grew from $rss_before to $rss_after KiB"
  # The 200 cycles, the warm-up's two clients and the one that stays; a
  # quarter of the cycles each cut mid-frame, send garbage, send another
  # port's frame.
  expect accepted 203
  expect left 203
  expect drop.cut 50
  expect drop.garbage 50
  expect ignored 50
  expect to_radio 220
}

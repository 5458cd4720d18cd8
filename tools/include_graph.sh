#!/usr/bin/env bash
# The include graph between the layers, from the #include lines of every
# source: one line per edge with the number of includes behind it, then a
# verdict. Fails when an edge runs up the order (which also rules out any
# cycle between libraries). The order is the one the top CMakeLists.txt
# states; the records shared with plugins form the layer "abi".
set -euo pipefail
cd "$(dirname "$0")/.."

order=$(sed -n 's/^set(DVR_LAYERS \(.*\))$/\1/p' CMakeLists.txt)
[ -n "$order" ] || { echo "$0: no DVR_LAYERS in CMakeLists.txt" >&2; exit 2; }

awk -v order="$order" '
  BEGIN {
    n = split(order, layers, " ")
    for (i = 1; i <= n; ++i) rank[layers[i]] = i
    abi["events/event_records.h"] = 1; abi["pluginhost/plugin_abi.h"] = 1
  }
  function layer_of(path,   folder) {
    if (path in abi) return "abi"
    folder = path; sub(/\/.*/, "", folder)
    return (folder in rank) ? folder : ""
  }
  FNR == 1 { from = layer_of(FILENAME) }
  from != "" && /^#include "/ {
    target = $2; gsub(/"/, "", target)
    if (target !~ /\//) target = "abi-bare/" target
    to = (target ~ /^abi-bare\//) ? "abi" : layer_of(target)
    if (to == "" || to == from) next
    edges[from " -> " to]++
    if (rank[to] > rank[from]) up[from " -> " to " (" FILENAME ")"] = 1
  }
  END {
    for (e in edges) printf "%-24s %d\n", e, edges[e] | "sort"
    close("sort")
    bad = 0
    for (u in up) { print "runs up: " u; bad = 1 }
    if (bad) exit 1
    print "include graph: every edge runs down the order " order "; no cycle"
  }' $(git ls-files '*.h' '*.cpp')

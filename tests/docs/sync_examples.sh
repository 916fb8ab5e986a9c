#!/usr/bin/env bash
# Rewrites docs/reference.md so that the rexx block after each example
# marker is the current text of the file it names. Run it after editing an
# example; docs.examples_match_files fails until the two agree.
#
# sync_examples.sh SOURCE_DIR
set -euo pipefail
root=$1
reference=$root/docs/reference.md
awk -v root="$root" '
  skipping { if ($0 == "```") skipping = 0; next }
  { print }
  match($0, /^<!-- example: docs\/examples\/[A-Za-z0-9_]+\.rexx -->$/) {
    file = substr($0, 15, length($0) - 18)
    if ((getline next_line) <= 0 || next_line != "```rexx") {
      print "marker without a rexx block: " file > "/dev/stderr"; exit 1
    }
    print "```rexx"
    while ((getline line < (root "/" file)) > 0) print line
    close(root "/" file)
    print "```"
    skipping = 1
  }
' "$reference" >"$reference.new"
mv "$reference.new" "$reference"

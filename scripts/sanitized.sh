#!/usr/bin/env bash
# Usage: scripts/sanitized.sh REPORT_DIR COMMAND [ARG...]
#
# Runs COMMAND with the sanitizer runtimes (AddressSanitizer, LeakSanitizer,
# UBSan, ThreadSanitizer) writing their reports to files REPORT_DIR/<kind>.<pid>
# instead of standard error, then prints every report written and fails if
# there was one, whatever COMMAND's own status. That catches a report from any
# process COMMAND started, including a server that a black-box test kills at
# its end and whose exit status and standard error nobody reads.
#
# The options already in ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS are kept;
# only log_path is added. REPORT_DIR is emptied first.
set -euo pipefail

if (($# < 2)); then
  echo "usage: $0 REPORT_DIR COMMAND [ARG...]" >&2
  exit 2
fi
report_dir=$1
shift
rm -rf "$report_dir"
mkdir -p "$report_dir"
report_dir=$(cd "$report_dir" && pwd)  # the processes may run in other directories

ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$report_dir/asan"
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$report_dir/ubsan"
TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}log_path=$report_dir/tsan"
export ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS

status=0
"$@" || status=$?

shopt -s nullglob
reports=("$report_dir"/*)
if ((${#reports[@]} > 0)); then
  for report in "${reports[@]}"; do
    echo "==== sanitizer report $report"
    cat "$report"
  done
  echo "sanitized: ${#reports[@]} sanitizer report(s) under $report_dir" >&2
  exit 1
fi
exit "$status"

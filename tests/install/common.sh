# Sourced by the install tests: a temporary folder that goes at exit, and
# bad() to note a failure and carry on (exit $fail at the end).
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

#!/bin/sh
# The command line and file errors of vistelle-reduce: each names its cause, exits 2 for a
# wrong command line and 1 for a file that cannot be reduced, and leaves an existing target
# as it was. Usage: messages.sh REDUCE PHOTO24 PICTURE8 JPEG
reduce="$1" photo="$2" eight="$3" jpeg="$4"
work=$(mktemp -d "${TMPDIR:-/tmp}/vistelle-reduce-test-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS PATTERN ARGS...: the exit status, and a pattern the error output must match.
expect() {
  status="$1" pattern="$2"
  shift 2
  "$reduce" "$@" >"$work/out" 2>"$work/err"
  got=$?
  if [ "$got" -ne "$status" ] || ! grep -q -- "$pattern" "$work/err" || grep -q '^Usage:' "$work/err"; then
    echo "FAILED: vistelle-reduce $*: exit $got (want $status), stderr:"; sed 's/^/  /' "$work/err"
    echo "  (wanted: $pattern)"
    failures=$((failures + 1))
  fi
}

mkdir "$work/folder"
printf 'old' >"$work/kept.bmp"
cp "$photo" "$work/photo.bmp"
head -c 20000 "$photo" >"$work/cut.bmp"

expect 2 '--colors takes a number from 1 to 256, not "257"' "$photo" "$work/t.bmp" --colors 257
expect 2 '--colors takes a number from 1 to 256, not "0"' "$photo" "$work/t.bmp" --colors=0
expect 2 '--colors takes a number from 1 to 256, not "12x"' "$photo" "$work/t.bmp" --colors 12x
expect 2 '--style takes adaptive|halftone|grey, not "sepia"' "$photo" "$work/t.bmp" --style sepia
expect 2 '--quality takes 0|1|2, not "3"' "$photo" "$work/t.bmp" --quality 3
expect 2 '--quality needs a value: 0|1|2' "$photo" "$work/t.bmp" --quality
expect 2 'unknown option "--colour"' "$photo" "$work/t.bmp" --colour 16
expect 2 'no target file given' "$photo"
expect 2 'no source file given'
expect 2 'not also "extra.bmp"' "$photo" "$work/t.bmp" extra.bmp
expect 1 "\"$work/missing.bmp\": file not found" "$work/missing.bmp" "$work/t.bmp"
expect 1 "\"$work/folder\": is a folder" "$work/folder" "$work/t.bmp"
expect 1 "\"$work/nowhere/t.bmp\": the folder \"$work/nowhere\" does not exist" "$photo" "$work/nowhere/t.bmp"
expect 1 "\"$work/folder\": is a folder" "$photo" "$work/folder"
expect 1 'is the source file itself' "$work/photo.bmp" "$work/photo.bmp"
expect 1 'is the source file itself' "$work/photo.bmp" "$work/../$(basename "$work")/photo.bmp"
expect 1 'not a BMP file' "$jpeg" "$work/t.bmp"
expect 1 'has 8 bits per pixel' "$eight" "$work/kept.bmp"
expect 1 'a source line could not be read' "$work/cut.bmp" "$work/kept.bmp"
[ "$(cat "$work/kept.bmp")" = old ] || { echo "FAILED: a failed reduction changed its target"; failures=$((failures + 1)); }
[ ! -e "$work/t.bmp" ] || { echo "FAILED: a refused reduction made its target"; failures=$((failures + 1)); }
"$reduce" "$photo" "$work/kept.bmp" --colors 16 || failures=$((failures + 1))
[ "$(head -c 2 "$work/kept.bmp")" = BM ] || { echo "FAILED: a reduction did not replace its target"; failures=$((failures + 1)); }
[ "$(ls -A "$work" | sort | tr '\n' ' ')" = "cut.bmp err folder kept.bmp out photo.bmp " ] ||
  { echo "FAILED: files left behind: $(ls -A "$work")"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "all vistelle-reduce message cases passed"
exit "$failures"

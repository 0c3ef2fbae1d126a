#!/bin/sh
# Every binary of the given folders finds its libraries relative to itself: each element of its
# run path begins with $ORIGIN, and none is empty (an empty element searches the current folder).
set -u
status=0
checked=0
for folder in "$@"; do
  [ -d "$folder" ] || continue
  for file in "$folder"/* "$folder"/*/*; do
    [ -f "$file" ] && [ ! -L "$file" ] || continue
    [ "$(head -c 4 "$file" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    checked=$((checked + 1))
    paths=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || continue
    # An element is empty at the start, at the end, or between two colons.
    case ":$paths:" in
      *::*) echo "$file: empty run path element in '$paths'"; status=1; continue ;;
    esac
    old_ifs=$IFS
    IFS=:
    for element in $paths; do
      case "$element" in
        '$ORIGIN' | '$ORIGIN/'*) ;;
        *) echo "$file: run path element '$element' is not relative to \$ORIGIN"; status=1 ;;
      esac
    done
    IFS=$old_ifs
  done
done
if [ "$checked" -eq 0 ]; then
  echo "no binaries found in $*"
  exit 1
fi
[ "$status" -eq 0 ] && echo "$checked binaries: every run path is \$ORIGIN-based"
exit "$status"

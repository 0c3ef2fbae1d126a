#!/usr/bin/env bash
# Installs what is missing, builds the product and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"
program="$build/program"

if [ -x "$program/QzFree" ]; then
  exec "$program/QzFree" "$@"
fi
cat <<MSG

Built the program folder: $program

The front end (QzFree) and the protection service (QzSvc) are not part of this build yet, so
nothing can be started as a desktop program. What runs now are the console tools over the same
libraries:

  $program/QzLog create $program/_LOG/LogScan.Qzf     make a scan log (the front end does this at start)
  $program/QzLog add  $program/_LOG/LogScan.Qzf 0 QzFreeMain "text"
  $program/QzLog list $program/_LOG/LogScan.Qzf      list a log, newest first
  $program/QzRestore backup FILE $program/_RESTORE/Virus THREAT
  $program/QzRestore list $program/_RESTORE/Virus     list backups of a category
  $program/QzRegEdit /E out.reg "HKEY_CURRENT_USER\\Software"
  $program/QzRegEdit /S file.reg                       import a REGEDIT4 file

Each prints its usage when started without arguments.
MSG

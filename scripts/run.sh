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

The front end (QzFree) is not part of this build yet, so there is no window to start. The
protection service and the console tools run now:

  $program/QzSvc -install-keenguard      install and start the protection service
                                         (as root: the system service with real-time
                                         protection; as a user: your own service, without it)
  $program/QzShellScan PATH...           scan files and folders through the service
  $program/QzShellScan --clean PATH...   ... and clean what it finds (a backup is kept)
  $program/QzRestore list $program/_RESTORE/Virus     list the backups
  $program/QzSvc -remove-keenguard       stop and remove the service

  $program/QzLog create|add|list FILE    the log databases in $program/_LOG
  $program/QzRegEdit /S file.reg         import a REGEDIT4 file; /E file key exports

The service loads its signatures when a client asks for it: QzShellScan asks when they are not
loaded yet, and says so plainly when the service is not running.
Each tool prints its usage when started without arguments.
MSG

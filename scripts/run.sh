#!/usr/bin/env bash
# Installs what is missing, builds the product and starts it: the front end QzFree on a
# desktop (it installs and starts the protection service itself), or, without a display, says
# so and shows how to scan from the console.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QZ_BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"
program="$build/program"

tools() {
  cat <<MSG
The protection service and the console tools:

  $program/QzSvc -install-keenguard      install and start the protection service
                                         (as root: the system service with real-time
                                         protection; as a user: your own service, without it)
  $program/QzShellScan PATH...           scan files and folders through the service
  $program/QzShellScan --clean PATH...   ... and clean what it finds (a backup is kept)
  $program/QzShellScan --help            its other options (--move, --log, --json, ...)
  $program/QzRestore list $program/_RESTORE/Virus     list the backups
  $program/QzSvc -remove-keenguard       stop and remove the service

  $program/QzLog create|add|list FILE    the log databases in $program/_LOG
  $program/QzRegEdit /S file.reg         import a REGEDIT4 file; /E file key exports

The service loads its signatures when a client asks for it: QzShellScan asks when they are not
loaded yet, and says so plainly when the service is not running.
Each tool prints its usage with --help.
MSG
}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat <<MSG

Built the program folder: $program

There is no graphical display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window
of QzFree cannot open. Scan from the console instead:

  $program/QzSvc -install-keenguard && $program/QzShellScan \$HOME

MSG
  tools
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "QzFree installs and starts the protection service as the system service, with real-time protection."
else
  echo "QzFree installs and starts the protection service as your own user-level service."
  echo "Real-time protection (the file-system filter) needs root: as a user it is not available."
fi
echo "Starting $program/QzFree ..."
exec "$program/QzFree" "$@"

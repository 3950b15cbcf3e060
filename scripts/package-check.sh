#!/usr/bin/env bash
# Builds the Debian package (make package), installs it on this machine with
# dpkg -i, checks that the installed karvex --help, man karvex, man
# karvex-db and the bash completions work, then removes the package again.
# Needs root (dpkg). Refuses to run when a karvex package is installed
# already, so that it never removes one it did not install.
#   scripts/package-check.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
cd "$here"
if [ "$(id -u)" -ne 0 ]; then echo "package-check: needs root (dpkg -i)" >&2; exit 1; fi
if dpkg-query -W -f='${Status}' karvex 2>/dev/null | grep -q 'install ok installed'; then
  echo "package-check: a karvex package is installed already; not touching it" >&2; exit 1
fi

make release BUILD="$build" >/dev/null
make package BUILD="$build" | tail -2
deb=$(ls -t "$build"/karvex_*.deb | head -1)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Section\):/  \1:/p'
dpkg-deb --contents "$deb" | awk '{print "  " $6}' | grep -v '/$'

status=0
trap 'dpkg -r karvex >/dev/null 2>&1 || true' EXIT
dpkg -i "$deb" >/dev/null
echo "== installed: $(dpkg-query -W -f='${Package} ${Version} ${Status}' karvex)"
check() {
  local what=$1; shift
  if "$@" >/tmp/package-check.$$ 2>&1; then echo "ok:   $what"; else echo "FAIL: $what"; cat /tmp/package-check.$$; status=1; fi
  rm -f /tmp/package-check.$$
}
check "command -v karvex is /usr/bin/karvex" test "$(command -v karvex)" = /usr/bin/karvex
check "karvex --help" bash -c 'karvex --help | grep -q "^Usage: karvex "'
check "karvex-db info --help" bash -c 'karvex-db info --help | grep -q "^Usage: karvex-db info ROOT"'
check "man karvex" bash -c 'MANWIDTH=80 man -P cat karvex 2>/dev/null | grep -Eq "karvex +- +split +a +qxd"'
check "man karvex-db" bash -c 'MANWIDTH=80 man -P cat karvex-db 2>/dev/null | grep -Eq "karvex-db +- +inspect"'
check "bash completion of karvex-db verify" bash -c '
  source /usr/share/bash-completion/completions/karvex-db
  COMP_WORDS=(karvex-db verify --a); COMP_CWORD=2; _karvex_db; [ "${COMPREPLY[*]}" = "--archives" ]'
check "bash completion of karvex" bash -c '
  source /usr/share/bash-completion/completions/karvex
  COMP_WORDS=(karvex --skip); COMP_CWORD=1; _karvex; [ "${COMPREPLY[*]}" = "--skip-archive" ]'
dpkg -r karvex >/dev/null
trap - EXIT
if [ -e /usr/bin/karvex ]; then echo "FAIL: /usr/bin/karvex left after dpkg -r"; status=1; else echo "ok:   removed"; fi
exit $status

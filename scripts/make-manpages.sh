#!/usr/bin/env bash
# Writes the manual pages karvex.1 and karvex-db.1 and the bash completion
# scripts of both commands into OUTDIR, from the texts the built programs
# print: karvex's usage (-h) and option help lines (--explain), karvex-db's
# command list (--help) and each command's help (COMMAND --help). Those come
# from the programs' own option and command tables, so the pages and the
# completions cannot drift from --help. Run by the build after linking.
#   scripts/make-manpages.sh BINDIR OUTDIR VERSION
set -euo pipefail
bin=$1 out=$2 version=$3
mkdir -p "$out"
# The texts as printed, trailing empty lines included ($(...) drops them).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin/karvex" -h > "$tmp/usage"
"$bin/karvex-db" --help > "$tmp/list"

# Text as roff lines: backslashes escaped, a leading dot or quote guarded.
roff() { sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/' -e 's/-/\\-/g'; }

# The usage text, and the option help lines in table order (--explain
# reports them newest first, after the usage line).
usage=$("$bin/karvex" -h)
explain=$("$bin/karvex" --explain 2>&1 >/dev/null | sed -n 's/^\t--/--/p' | tac || true)
synopsis=$(printf '%s\n' "$usage" | sed -n 's/^Usage: //p' | head -1)

{
  echo ".TH KARVEX 1 \"\" \"karvex $version\" \"User Commands\""
  echo ".SH NAME"
  echo "karvex \\- split a qxd server root by a split map"
  echo ".SH SYNOPSIS"
  echo ".B $(printf '%s\n' "$synopsis" | roff)"
  echo ".SH DESCRIPTION"
  echo "karvex reads a server root (the source) and writes a new, empty root (the"
  echo "target) holding only the history that a split map selects, optionally within"
  echo "a change range: the database split, the extended extraction selected by"
  echo "\\fB\\-S\\fR letters, the archive extraction and, with \\fB\\-z\\fR, the review-data"
  echo "slicing. The source is only read. Progress goes to standard output, reports"
  echo "to standard error."
  echo ".SH OPTIONS"
  echo "The usage text that \\fBkarvex \\-h\\fR prints:"
  echo ".PP"
  echo ".nf"
  roff < "$tmp/usage"
  echo ".fi"
  echo ".PP"
  echo "The help line of each option, as \\fB\\-\\-explain\\fR \\fIOPTION\\fR prints it:"
  printf '%s\n' "$explain" | while IFS= read -r line; do
    [ -n "$line" ] || continue
    echo ".TP"
    printf '%s\n' "${line%%: *}" | sed 's/^/.B /' | roff | sed 's/^\\&\././'
    printf '%s\n' "${line#*: }" | roff
  done
  echo ".SH EXIT STATUS"
  echo "0 when the split finished (and after \\fB\\-h\\fR or \\fB\\-V\\fR); 1 when \\fB\\-r\\fR,"
  echo "\\fB\\-t\\fR or \\fB\\-m\\fR is missing, \\fB\\-C\\fR is not 0 or 1, or the target is refused;"
  echo "255 for every other failure."
  echo ".SH FILES"
  echo "\\fItarget\\fR/karvex.fix, \\fItarget\\fR/oblitlist.txt, \\fItarget\\fR/karvex.incomplete."
  echo ".SH SEE ALSO"
  echo ".BR karvex\\-db (1)"
} > "$out/karvex.1"

list=$("$bin/karvex-db" --help)
commands=$(printf '%s\n' "$list" | sed -n 's/^  \([a-z-]*\) .*/\1/p')
{
  echo ".TH KARVEX\\-DB 1 \"\" \"karvex $version\" \"User Commands\""
  echo ".SH NAME"
  echo "karvex\\-db \\- inspect, check, plan, compare and build server roots for karvex"
  echo ".SH SYNOPSIS"
  echo ".B karvex\\-db"
  echo ".I COMMAND ARGS..."
  echo ".SH DESCRIPTION"
  echo "The command list that \\fBkarvex\\-db \\-\\-help\\fR prints:"
  echo ".PP"
  echo ".nf"
  roff < "$tmp/list"
  echo ".fi"
  echo ".SH COMMANDS"
  for c in $commands; do
    echo ".SS $c"
    echo ".nf"
    "$bin/karvex-db" "$c" --help | roff
    echo ".fi"
  done
  echo ".SH EXIT STATUS"
  echo "0 success; 1 failure or something wrong found; 2 a usage error."
  echo ".SH SEE ALSO"
  echo ".BR karvex (1)"
} > "$out/karvex-db.1"

# Bash completion: karvex's long and short options from the help lines;
# karvex-db's commands, and each command's options from its synopsis.
longs=$(printf '%s\n' "$explain" | sed -n 's/^\(--[a-z-]*\).*/\1/p' | tr '\n' ' ')
shorts=$(printf '%s\n' "$explain" | sed -n 's/.*(\(-[a-zA-Z]\)).*/\1/p' | tr '\n' ' ')
cat > "$out/karvex.bash" <<EOS
# bash completion of karvex, generated from its option table.
_karvex() {
  local cur=\${COMP_WORDS[COMP_CWORD]} prev=\${COMP_WORDS[COMP_CWORD-1]}
  case \$prev in
    -r|--root|-t|--target) COMPREPLY=(\$(compgen -d -- "\$cur")); return ;;
    -m|--mapfile|--vantle-changes|--vantle-log|--summary) COMPREPLY=(\$(compgen -f -- "\$cur")); return ;;
    -C) COMPREPLY=(\$(compgen -W "0 1" -- "\$cur")); return ;;
    -A|-B|-v|--after|--upto|--verbose|--vantle-progress|--progress) return ;;
  esac
  if [[ \$cur == -* ]]; then
    COMPREPLY=(\$(compgen -W "$longs$shorts --explain" -- "\$cur"))
  else
    COMPREPLY=(\$(compgen -f -- "\$cur"))
  fi
}
complete -o filenames -F _karvex karvex
EOS

{
  echo "# bash completion of karvex-db and its commands, generated from its command table."
  echo "_karvex_db() {"
  echo "  local cur=\${COMP_WORDS[COMP_CWORD]}"
  echo "  if [ \$COMP_CWORD -eq 1 ]; then"
  echo "    COMPREPLY=(\$(compgen -W \"$(echo $commands) --help\" -- \"\$cur\")); return"
  echo "  fi"
  echo "  local opts=\"--help\""
  echo "  case \${COMP_WORDS[1]} in"
  for c in $commands; do
    opts=$(printf '%s\n' "$list" | sed -n "s/^  $c //p" | { grep -o -- '-[-a-zA-Z]*' || true; } | sort -u | tr '\n' ' ')
    echo "    $c) opts=\"$opts--help\" ;;"
  done
  echo "  esac"
  echo "  if [[ \$cur == -* ]]; then COMPREPLY=(\$(compgen -W \"\$opts\" -- \"\$cur\"))"
  echo "  else COMPREPLY=(\$(compgen -f -- \"\$cur\")); fi"
  echo "}"
  echo "complete -o filenames -F _karvex_db karvex-db"
} > "$out/karvex-db.bash"

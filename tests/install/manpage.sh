#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# A program's man page: man -l shows it without a warning, under the program's name, with the
# sections a page needs, and it names every option that the program's --help lists.
#
#   manpage.sh PROGRAM PAGE     ($DORMIVO_EMULATOR: the command a cross build's programs run under)
set -euo pipefail
program="$1" page="$2"
read -r -a emulator <<<"${DORMIVO_EMULATOR:-}"
name="$(basename "$program")"
fail() { echo "FAIL: $name(1): $*"; exit 1; }

[ -f "$page" ] || fail "no page $page"
text="$(MANWIDTH=100 MAN_KEEP_FORMATTING= man -l "$page" 2>"$page.warnings" | col -b)" || fail "man -l failed"
warnings="$(groff -man -ww -z "$page" 2>&1 || true)"
[ -z "$warnings" ] || fail "groff warns: $warnings"
[ ! -s "$page.warnings" ] || fail "man warns: $(cat "$page.warnings")"
rm -f "$page.warnings"

upper="$(echo "$name" | tr '[:lower:]' '[:upper:]')"
head -n 1 <<<"$text" | grep -q "^$upper(1)" || fail "the page's title is not $upper(1)"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || fail "no $section section"
done
grep -q "^ *$name - " <<<"$text" || fail "NAME does not start with '$name - '"

# Every long option of --help, and dormivo-reg's commands, stand in the page.
help="$("${emulator[@]}" "$program" --help 2>&1 || true)"
[ -n "$help" ] || fail "$name --help printed nothing"
# A program that did not run at all (a target it cannot run on) lists no options either.
grep -qF -- "--help" <<<"$help" || fail "$name --help does not list --help: $help"
missing=""
for option in $(grep -oE -- '--[a-z][a-z0-9-]+' <<<"$help" | sort -u); do
  grep -qF -- "$option" <<<"$text" || missing="$missing $option"
done
if [ "$name" = dormivo-reg ]; then
  for command in query add delete import export; do
    grep -qE "dormivo-reg $command" <<<"$text" || missing="$missing $command"
  done
fi
[ -z "$missing" ] || fail "options of --help that the page does not describe:$missing"
echo "$name(1): $(wc -l <<<"$text") lines, every option of --help described"

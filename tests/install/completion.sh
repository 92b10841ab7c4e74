#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The programs' bash completions: installed where bash-completion.pc says (below the install's
# prefix), loaded by bash-completion's own framework, completing every long option that the
# program's --help lists, and the values that have names.
#
#   completion.sh BUILD SCRATCH PROGRAM...
set -euo pipefail
build="$1" scratch="$2"
shift 2
fail() { echo "FAIL: $*"; exit 1; }
# A cross build's programs run under its emulator ($DORMIVO_EMULATOR).
read -r -a emulator <<<"${DORMIVO_EMULATOR:-}"

framework=/usr/share/bash-completion/bash_completion
[ -r "$framework" ] || fail "no $framework (Debian: bash-completion)"
relative="$(pkg-config --variable=completionsdir bash-completion)"
relative="${relative#"$(pkg-config --variable=prefix bash-completion)"/}"
rm -rf "$scratch"
cmake --install "$build" --prefix "$scratch" --component runtime >/dev/null

# What the completion offers for a command line whose last word is being completed.
offers() {
    local script="$1" program="$2"
    shift 2
    bash --norc --noprofile -c '
        source "$1"; source "$2"; shift 2
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
        function=$(complete -p "$1" | sed -E "s/.*-F ([^ ]+) .*/\1/")
        "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}"' completion "$framework" "$script" "$program" "$@"
}

for program in "$@"; do
    script="$scratch/$relative/$program"
    [ -f "$script" ] || fail "$program: no completion at $relative/$program below the prefix"
    help="$("${emulator[@]}" "$build/bin/$program" --help)"
    offered="$(offers "$script" "$program" --)"
    if [ "$program" = dormivo-reg ]; then  # its options are those of each command
        for command in query add delete import export; do
            offered+=$'\n'"$(offers "$script" "$program" "$command" HKLM -)"
        done
    fi
    for option in $(grep -oE -- '--[a-z][a-z0-9-]+' <<<"$help" | sort -u); do
        grep -qx -- "$option" <<<"$offered" || fail "$program: '--' does not offer $option (offered: $offered)"
    done
done

# Values with names, and what a word already typed narrows them to.
cases=(
    "dormivo-reg|dormivo-reg exp|export"
    "dormivo-reg|dormivo-reg add HKLM\\A -t REG_D|REG_DWORD REG_DWORD_BIG_ENDIAN"
    "dormivo-reg|dormivo-reg export HKLM --format |unicode utf8 regedit4"
    "dormivo-reg|dormivo-reg query HKLM -|-v -ve -s --help --"
    "dormivo-power|dormivo-power --pid 1 un|unattended"
    "dormivo-power|dormivo-power --pid 1 idle re|reset resume"
    "dormivo-log|dormivo-log --severity |R I W E F EF WEF IWEF"
    "dormivo-host|dormivo-host --de|--demo"
    "dormivo-bridge|dormivo-bridge --st|--status"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r program line want <<<"$entry"
    [[ " $* " == *" $program "* ]] || continue
    read -r -a words <<<"$line"
    [[ $line == *" " ]] && words+=("")
    got="$(offers "$scratch/$relative/$program" "${words[@]}" | sort | tr '\n' ' ')"
    expected="$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')"
    [ "$got" = "$expected" ] || fail "'$line': offered '$got', not '$expected'"
done
echo "bash completions of $*: installed in $relative, every option of --help offered"

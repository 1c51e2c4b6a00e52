#!/usr/bin/env bash
# Installs the build into a staging folder and checks what a desktop and a
# package need of it: programs and their versions, desktop entry, icons,
# metainfo, manual pages and completions.
# usage: CheckInstall.sh BUILD_DIR VERSION STAGE_DIR
set -uo pipefail
build=$1 version=$2 stage=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

rm -rf "$stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$stage.log" 2>&1 || { cat "$stage.log"; echo "FAIL: install"; exit 1; }
usr=$stage/usr
id=org.passvlt.PassVLT

for f in bin/passvlt bin/passvlt-cli bin/orb share/applications/$id.desktop share/metainfo/$id.metainfo.xml \
         share/icons/hicolor/scalable/apps/$id.svg share/man/man1/passvlt.1.gz share/man/man1/passvlt-cli.1.gz \
         share/man/man1/orb.1.gz share/bash-completion/completions/passvlt-cli share/bash-completion/completions/orb; do
  [ -e "$usr/$f" ] || fail "$f is not installed"
done
[ -e "$usr/bin/passvlt-screens" ] && fail "the test tool passvlt-screens is installed"

# Every program names itself and the build's version.
for p in passvlt passvlt-cli orb; do
  out=$("$usr/bin/$p" --version 2>&1) || fail "$p --version exits with $?"
  [ "$out" = "$p $version" ] || fail "$p --version prints '$out', not '$p $version'"
done

# The desktop entry: valid, starting an installed program, with an installed icon.
desktop=$usr/share/applications/$id.desktop
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
echo "$out" | grep -Eq "error|warning" && fail "desktop-file-validate: $out"
exec_name=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$usr/bin/$exec_name" ] || fail "the desktop entry starts $exec_name, which is not installed"
[ "$(sed -n 's/^Icon=//p' "$desktop")" = "$id" ] || fail "the desktop entry's icon is not $id"
for size in 16 24 32 48 64 128 256 512; do
  png=$usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  if [ ! -s "$png" ]; then fail "no ${size}x${size} icon"; continue; fi
  # PNG: signature, then the IHDR width and height as 32-bit big-endian numbers.
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" | awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w $h" = "$size $size" ] || fail "the ${size}x${size} icon is ${w}x${h}"
done
grep -q "<svg" "$usr/share/icons/hicolor/scalable/apps/$id.svg" || fail "the scalable icon is no SVG"

# The metainfo: valid without the network, for this desktop entry and version.
metainfo=$usr/share/metainfo/$id.metainfo.xml
out=$(appstreamcli validate --no-net --strict "$metainfo" 2>&1) || fail "appstreamcli validate: $out"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "the metainfo launches another desktop entry"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo's release is not $version"

# Manual pages render without a warning and cover every command the program lists.
for page in passvlt passvlt-cli orb; do
  gz=$usr/share/man/man1/$page.1.gz
  warnings=$(zcat "$gz" | groff -ww -z -man 2>&1)
  [ -z "$warnings" ] || fail "groff warns on $page.1: $warnings"
  rendered=$(MANWIDTH=80 man --warnings -l "$gz" 2>"$stage.man.err")
  [ -s "$stage.man.err" ] && fail "man warns on $page.1: $(cat "$stage.man.err")"
  echo "$rendered" | grep -q "PassVLT $version" || fail "$page.1 does not carry the version $version"
  echo "$rendered" | grep -q "@" && fail "$page.1 has an unreplaced @...@"
done
commands() { "$usr/bin/$1" --help 2>/dev/null | sed -n '/^Commands:/,/^$/p' | grep -E '^  [a-z]' | awk '{print $1}' | sort -u; }
[ "$(commands passvlt-cli | wc -l)" -ge 15 ] || fail "passvlt-cli --help lists too few commands"
[ "$(commands orb | wc -l)" -ge 10 ] || fail "orb --help lists too few commands"
for p in passvlt-cli orb; do
  rendered=$(MANWIDTH=200 man -l "$usr/share/man/man1/$p.1.gz" 2>/dev/null)
  for c in $(commands $p); do
    echo "$rendered" | grep -Eq "^       $c( |$)" || fail "$p.1 does not describe the command $c"
  done
done

# Completions: valid bash, offering every command and the options and values that matter.
completions=$usr/share/bash-completion/completions
for p in passvlt-cli orb; do bash -n "$completions/$p" || fail "the completion of $p is not valid bash"; done
complete_words() {  # FILE FUNCTION WORD... : what completing the last word offers
  local file=$1 fn=$2
  shift 2
  bash -c 'source "$1"; fn=$2; shift 2; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); $fn; printf "%s\n" "${COMPREPLY[@]}"' \
    _ "$file" "$fn" "$@" | sort -u
}
for p in passvlt-cli orb; do
  fn=$([ $p = orb ] && echo _orb || echo _passvlt_cli)
  offered=$(complete_words "$completions/$p" $fn $p "")
  for c in $(commands $p); do
    echo "$offered" | grep -qx -- "$c" || fail "completing $p does not offer the command $c"
  done
done
expect() {  # EXPECTED FILE FUNCTION WORD...
  local expected=$1
  shift
  local got
  got=$(complete_words "$@" | tr '\n' ' ')
  [ "$got" = "$expected " ] || fail "completing '${*:3}' offers '$got', not '$expected'"
}
expect "--search --show-passwords --sort" "$completions/passvlt-cli" _passvlt_cli passvlt-cli --folder /v ls --s
expect "service set set-r" "$completions/passvlt-cli" _passvlt_cli passvlt-cli export --sort se
expect "pdf" "$completions/passvlt-cli" _passvlt_cli passvlt-cli export --format p
expect "create set" "$completions/passvlt-cli" _passvlt_cli passvlt-cli store ""
expect "--clip" "$completions/passvlt-cli" _passvlt_cli passvlt-cli show GitHub --
expect "Twofish_128 Twofish_256" "$completions/orb" _orb orb passwd v.orb --cipher Tw
expect "--new-password --new-password-file" "$completions/orb" _orb orb passwd v.orb --new
expect "--case-insensitive" "$completions/orb" _orb orb dump v.orb LC --ca

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "installed into $stage: programs, desktop entry, icons, metainfo, manual pages and completions are valid"

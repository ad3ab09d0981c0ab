#!/usr/bin/env bash
# Whole runs of the Windows build under Wine on what only Windows users
# meet: names outside the ANSI code page, paths of more than 260
# characters, file attributes and quoted names in variables.
# Usage: windows.sh PATH-TO-PICKLINE.EXE   (needs wine)

PICKLINE_EMULATOR=wine
. "$(dirname "$0")/harness.sh"
# Wine reads a Unix command line and environment in the locale's character
# set; UTF-8 carries every name.
BASE_ENVIRONMENT+=(LC_ALL=C.UTF-8)

# The Windows spelling of a Unix path under Wine's Z: drive, however long
# (winepath stops at 260 characters).
windows_path() {
  printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"
}

begin_case "names outside the ANSI code page name their own files, not a best fit"
crlf Omega.LST 'C:\DECOY\1.MP3' 'C:\DECOY\2.MP3'
crlf Omega.TXT "a user's file"
crlf Nihon.TXT "another user's file"
cp Omega.LST DECOY.SAVE
cp Omega.TXT TXT.SAVE
# list name|path file|name file
rows=("Ωmega.LST|Ωmega.TXT|日本.TXT" "Ωμέγα.LST|Ωμέγα P.TXT|Ωμέγα N.TXT" "日本.LST|日本 P.TXT|日本 N.TXT")
for row in "${rows[@]}"; do
  IFS='|' read -r list pf nf <<<"$row"
  crlf "$list" 'C:\REAL\A.MP3' 'C:\REAL\B.MP3'
  PF=$pf NF=$nf pick "$list" /T2
  [ "$RC" = 0 ] || fail "$row: exit $RC [$OUT]"
  cmp -s "$list" <(lines 'C:\REAL\A.MP3') || fail "$row: the list is not its old self minus line 2"
  cmp -s "$pf" <(lines 'C:\REAL') || fail "$row: the path file holds [$(cat -v "$pf" 2>/dev/null)]"
  cmp -s "$nf" <(lines 'B.MP3') || fail "$row: the name file holds [$(cat -v "$nf" 2>/dev/null)]"
  rm -f "$list" "$pf" "$nf"
done
expect_same Omega.LST DECOY.SAVE
expect_same Omega.TXT TXT.SAVE
expect_only Omega.LST Omega.TXT Nihon.TXT DECOY.SAVE TXT.SAVE

begin_case "a list and result files in a folder whose path is over 300 characters"
deep="$CASE_DIR"
for i in 1 2 3 4; do deep+="/$(printf 'folder%d-%.0s' $i {1..16})"; done
mkdir -p "$deep"
numbered=()
for i in 1 2 3; do numbered+=("C:\\D$i\\F$i.MP3"); done
crlf "$deep/L.LST" "${numbered[@]}"
long=$(windows_path "$deep")
[ ${#long} -gt 300 ] || fail "the folder's Windows path has only ${#long} characters"
PF="$long\\P.TXT" NF="$long\\N.TXT" pick "$long\\L.LST" /T2
expect_rc 0
expect_file "$deep/L.LST" 'C:\D1\F1.MP3' 'C:\D3\F3.MP3'
expect_file "$deep/P.TXT" 'C:\D2'
expect_file "$deep/N.TXT" 'F2.MP3'
[ "$(ls -A "$deep" | tr '\n' ' ')" = "L.LST N.TXT P.TXT " ] || fail "the folder holds $(ls -A "$deep")"

begin_case "the rewritten list keeps its hidden and system attributes"
crlf L.LST 'C:\A\1.MP3' 'C:\A\2.MP3' 'C:\A\3.MP3'
for flag in +H +S; do
  env -i "${BASE_ENVIRONMENT[@]}" wine attrib "$flag" L.LST >/dev/null 2>&1
done
before=$(env -i "${BASE_ENVIRONMENT[@]}" wine attrib L.LST 2>/dev/null | cut -c1-10)
case $before in
  *H*S* | *S*H*) ;;
  *) fail "attrib could not set the attributes: [$before]" ;;
esac
pick L.LST /T1
expect_rc 0
expect_file L.LST 'C:\A\2.MP3' 'C:\A\3.MP3'
after=$(env -i "${BASE_ENVIRONMENT[@]}" wine attrib L.LST 2>/dev/null | cut -c1-10)
[ "$after" = "$before" ] || fail "attributes [$before] became [$after]"

begin_case "quotes around PATHFILE and NAMEFILE, as batch files set them, are taken off"
mkdir -p "My Dir"
crlf L.LST 'C:\A\1.MP3' 'C:\A\2.MP3'
PF='"My Dir\P.TXT"' NF='"N.TXT"' pick L.LST /T1
expect_rc 0
expect_file "My Dir/P.TXT" 'C:\A'
expect_file N.TXT 1.MP3
PF='""' pick L.LST
expect_rc 100
expect_out "Environment variable PATHFILE must be set!"

finish

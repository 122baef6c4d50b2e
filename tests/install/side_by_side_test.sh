#!/bin/sh
# side_by_side_test.sh CMAKE SOURCE_DIR TREE OTHER_TREE SAMPLE
#
# Installs two build trees of the plug-in, one x86-64 and one 32-bit x86, into one
# scratch prefix, each with its default plug-in folder, and checks that they live side
# by side: each folder holds a plug-in of its own width, no installed library carries
# a run path into the checkout or the build trees, and each plug-in is loaded and
# serves the bundled sample through its own tree's tessivar-host (under the emulator
# that tree's tests use, if any), with the same frames. Exit 77: skipped (the other
# tree is not built).
set -eu
cmake=$1 source=$2 tree=$3 other=$4 sample=$5
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
[ -x "$other/bin/tessivar-host" ] && [ -f "$other/cmake_install.cmake" ] ||
  skip "no built tree of the other width at $other"
command -v readelf >/dev/null 2>&1 || skip "readelf (binutils) is missing"
unset TESSIVAR_DEBUG_OUTPUT

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tessivar-side-by-side.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

# The emulator a tree's tests run its programs through, from its cache ("" if none).
launcher() {
  sed -n 's/^CMAKE_CROSSCOMPILING_EMULATOR:[A-Z]*=//p' "$1/CMakeCache.txt" | tr ';' ' '
}
class() { readelf -h "$1" | sed -n 's/^ *Class: *//p'; }

for t in "$tree" "$other"; do
  "$cmake" --install "$t" --prefix "$prefix" >>"$tmp/install.log" || fail "cmake --install $t: $(tail -n 3 "$tmp/install.log")"
done
wide=$prefix/lib/avisynth
narrow=$prefix/lib/i386-linux-gnu/avisynth
for check in "$wide libmfxsw64.so ELF64" "$narrow libmfxsw32.so ELF32"; do
  set -- $check
  folder=$1 engine=$2 want=$3
  listing=$(cd "$folder" 2>/dev/null && ls | tr '\n' ' ') || fail "no folder $folder"
  expected=$(printf '%s\n' halvern halvern_mkv.py halvern_mp4.py "$engine" libtessivar.so | sort | tr '\n' ' ')
  [ "$listing" = "$expected" ] || fail "$folder holds '$listing', expected '$expected'"
  for library in "$folder/libtessivar.so" "$folder/$engine"; do
    [ "$(class "$library")" = "$want" ] || fail "$library is $(class "$library"), not $want"
    paths=$(readelf -d "$library" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]$/\2/p')
    case ":$paths:" in
      *":$source"*|*":$tree"*|*":$other"*) fail "$library looks for libraries in the build ($paths)" ;;
    esac
  done
done

# Each plug-in through the host of its own tree.
serve() {  # serve TREE FOLDER NAME
  set +e
  # shellcheck disable=SC2046  # the launcher is a command line
  $(launcher "$1") "$1/bin/tessivar-host" --plugin "$2/libtessivar.so" --vqi "$sample" --engine 2 --silent true \
    --md5 --frames 0-9 >"$tmp/$3.md5" 2>"$tmp/$3.err"
  status=$?
  set -e
  [ "$status" = 0 ] || fail "$3: exit status $status: $(cat "$tmp/$3.err")"
  [ "$(grep -c '^[0-9]* [0-9a-f]\{32\}$' "$tmp/$3.md5")" = 10 ] || fail "$3 did not serve 10 frames"
}
for t in "$tree" "$other"; do
  case $(class "$t/bin/tessivar-host") in
    ELF64) serve "$t" "$wide" wide ;;
    ELF32) serve "$t" "$narrow" narrow ;;
  esac
done
[ -f "$tmp/wide.md5" ] && [ -f "$tmp/narrow.md5" ] || fail "the two trees are of the same width"
grep '^[0-9]' "$tmp/wide.md5" >"$tmp/wide.frames"
grep '^[0-9]' "$tmp/narrow.md5" >"$tmp/narrow.frames"
cmp -s "$tmp/wide.frames" "$tmp/narrow.frames" || fail "the 64-bit and the 32-bit plug-in serve different frames"
echo "installed side by side into $wide and $narrow; each served the sample through its own host"

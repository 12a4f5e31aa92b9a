#!/usr/bin/env bash
# Makes the Windows installer with CPack (NSIS), installs it silently under Wine into a scratch
# folder, runs the installed moxsig.exe, uninstalls it silently and checks that nothing is left:
# no file, no registry key, no Start Menu folder, PATH as before. Twice: as installed by default
# (PATH untouched), and with the bin folder put on the user's PATH (/PATH=user), where moxsig.exe
# then runs by its name alone.
# Usage: nsis_install.sh CPACK BUILD WORK VERSION SOURCE_INCLUDE WINE WINEPREFIX WITH_MOXSIG(0|1)
#                        WITH_MSVC_LIB(0|1)
set -euo pipefail
cpack=$1 build=$2 work=$3 version=$4 source_include=$5 wine=$6 with_moxsig=$8 with_msvc_lib=$9
export WINEPREFIX=$7 WINEDEBUG=-all
# No Linux menu entries for the installer's shortcuts.
export WINEDLLOVERRIDES="winemenubuilder.exe=d"
fail() { echo "package.nsis: $*" >&2; exit 1; }
command -v makensis >/dev/null || fail "makensis not found (Debian: nsis; scripts/packages.d/package.sh installs it)"

rm -rf "$work"
mkdir -p "$work"
"$cpack" -G NSIS --config "$build/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" "$work"/cpack/_CPack_Packages/*/NSIS/NSISOutput.log >&2 || true; fail "cpack -G NSIS failed"; }
installer=$work/cpack/MoxSharedMemory-$version-win64.exe
[ -f "$installer" ] || fail "no $(basename "$installer") among: $(ls "$work/cpack")"
echo "package.nsis: $(basename "$installer"), $(stat -c %s "$installer") bytes"

inst=$work/inst
inst_win=$("$wine" winepath -w "$inst" 2>/dev/null)
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\MoxSharedMemory'
vendor_key='HKLM\Software\MoxSharedMemory developers'
# The user's PATH value, or "(none)".
user_path() {
  local out
  out=$("$wine" reg query 'HKCU\Environment' /v PATH 2>/dev/null) || { echo "(none)"; return; }
  tr -d '\r' <<<"$out" | sed -n 's/^ *PATH *REG_[A-Z_]* *//p'
}
key_exists() { "$wine" reg query "$1" >/dev/null 2>&1; }
ours_in_prefix() { find "$WINEPREFIX/drive_c" -iname '*moxsharedmemory*' 2>/dev/null | sort; }
path_before=$(user_path)
prefix_before=$(ours_in_prefix)
key_exists "$uninstall_key" && fail "MoxSharedMemory is installed in $WINEPREFIX already"

expected=(bin/MoxSharedMemory.dll lib/libMoxSharedMemory.dll.a lib/cmake/MoxSharedMemory/MoxSharedMemoryConfig.cmake
  Uninstall.exe LICENSE)
for h in "$source_include"/*.h; do expected+=("include/$(basename "$h")"); done
[ "$with_moxsig" = 1 ] && expected+=(bin/moxsig.exe)
[ "$with_msvc_lib" = 1 ] && expected+=(lib/MoxSharedMemory.lib)

# install_check [/PATH=user]: installs, checks the files, the key and PATH, runs moxsig.exe.
install_check() {
  "$wine" "$installer" /S "$@" "/D=$inst_win" </dev/null || fail "the installer failed ($*)"
  local f
  for f in "${expected[@]}"; do [ -f "$inst/$f" ] || fail "the installer did not install $f"; done
  "$wine" reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | grep -q "$version" ||
    fail "no uninstall key with DisplayVersion $version"
  if [ "${1:-}" = /PATH=user ]; then
    grep -qiF "$inst_win\\bin" <<<"$(user_path)" || fail "/PATH=user: the user's PATH is '$(user_path)'"
  else
    [ "$(user_path)" = "$path_before" ] || fail "the default install changed PATH to '$(user_path)'"
  fi
  if [ "$with_moxsig" = 1 ]; then
    local out
    if [ "${1:-}" = /PATH=user ]; then
      out=$("$wine" cmd /c moxsig.exe --version </dev/null | tr -d '\r')  # found through PATH
    else
      out=$("$wine" "$inst/bin/moxsig.exe" --version </dev/null | tr -d '\r')
    fi
    [ "$out" = "moxsig $version" ] || fail "the installed moxsig.exe --version says '$out'"
  fi
}
# uninstall_check: uninstalls silently and checks that nothing is left.
uninstall_check() {
  "$wine" "$inst/Uninstall.exe" /S </dev/null || fail "the uninstaller failed"
  # The uninstaller runs from a copy of itself and returns at once: wait for it to finish.
  local i
  for i in $(seq 1 240); do
    [ -e "$inst" ] || key_exists "$uninstall_key" || break
    sleep 0.25
  done
  [ ! -e "$inst" ] || fail "left after uninstalling: $(find "$inst" | head -20)"
  key_exists "$uninstall_key" && fail "the uninstall key is left"
  key_exists "$vendor_key" && fail "$vendor_key is left"
  [ "$(user_path)" = "$path_before" ] || fail "PATH is '$(user_path)' after uninstalling, was '$path_before'"
  [ "$(ours_in_prefix)" = "$prefix_before" ] || fail "left in the Wine prefix: $(ours_in_prefix)"
}

trap '[ -x "$inst/Uninstall.exe" ] && "$wine" "$inst/Uninstall.exe" /S </dev/null >/dev/null 2>&1 || true' EXIT
install_check
uninstall_check
install_check /PATH=user
uninstall_check
trap - EXIT
rm -rf "$work"
echo "package.nsis: installed, ran moxsig.exe, uninstalled, nothing left; with /PATH=user too"

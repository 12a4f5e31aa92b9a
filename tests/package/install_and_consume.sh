#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs small outside programs
# against it, through find_package and through pkg-config (consume.sh).
# Usage: install_and_consume.sh BUILD WORK CONSUMER SOURCE_INCLUDE VERSION
set -euo pipefail
build=$1 work=$2 consumer=$3 source_include=$4 version=$5
. "$(dirname "$0")/consume.sh"
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
consume_installed "$work/prefix" "$work" "$consumer" "$source_include" "$version"
rm -rf "$work"

#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs a small outside program
# against it twice: once through find_package, once through pkg-config.
set -euo pipefail
build=$1 work=$2 consumer=$3
rm -rf "$work"
cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S "$consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib" "$work/cmake-build/consumer"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
if command -v pkg-config >/dev/null; then
  g++ -std=c++17 "$consumer/consumer.cpp" $(pkg-config --cflags --libs MoxSharedMemory) -o "$work/consumer-pc"
  LD_LIBRARY_PATH="$work/prefix/lib" "$work/consumer-pc"
fi
rm -rf "$work"

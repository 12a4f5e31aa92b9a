# Sourced by the package tests. consume_installed PREFIX WORK CONSUMER SOURCE_INCLUDE VERSION
# [system]: fails unless PREFIX/include holds every public header of SOURCE_INCLUDE, then builds
# the outside programs of CONSUMER against PREFIX (through find_package, and through pkg-config)
# and runs them. With "system" the prefix is one the tools search by themselves (/usr): no
# CMAKE_PREFIX_PATH, PKG_CONFIG_PATH or LD_LIBRARY_PATH is given.
consume_installed() {
  local prefix=$1 work=$2 consumer=$3 source_include=$4 version=$5 system=${6:-}
  local h cmake_args=() run=(env LD_LIBRARY_PATH="$prefix/lib") pc_path=$prefix/lib/pkgconfig
  for h in "$source_include"/*.h; do
    [ -f "$prefix/include/$(basename "$h")" ] || { echo "$prefix/include lacks $(basename "$h")" >&2; return 1; }
  done
  if [ "$system" = system ]; then
    run=(env) pc_path=
  else
    cmake_args=(-DCMAKE_PREFIX_PATH="$prefix")
  fi
  cmake -S "$consumer" -B "$work/cmake-build" "${cmake_args[@]}" >/dev/null
  cmake --build "$work/cmake-build" >/dev/null
  "${run[@]}" "$work/cmake-build/consumer"
  "${run[@]}" "$work/cmake-build/portable_consumer" "$version"
  if command -v pkg-config >/dev/null; then
    local flags
    flags=$(PKG_CONFIG_PATH="$pc_path" pkg-config --cflags --libs MoxSharedMemory)
    g++ -std=c++17 "$consumer/consumer.cpp" $flags -o "$work/consumer-pc"
    g++ -std=c++17 "$consumer/portable_consumer.cpp" $flags -o "$work/portable-consumer-pc"
    "${run[@]}" "$work/consumer-pc"
    "${run[@]}" "$work/portable-consumer-pc" "$version"
  fi
}

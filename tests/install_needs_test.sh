#!/usr/bin/env bash
# `cmake --install build` and `cpack` right after `tools/quillmere.sh run`: every file of the
# build folder that the install rules copy and that the build makes must be among what `run`
# builds (its targets and everything they are built from).
#   install_needs_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2

read -ra targets <<<"$(sed -n 's/^INSTALL_TARGETS=(\(.*\))$/\1/p' "$source_dir/tools/quillmere.sh")"
if ((${#targets[@]} == 0)); then
  echo "tools/quillmere.sh names no INSTALL_TARGETS" >&2
  exit 1
fi
# Everything the targets are built from, followed through phony edges and order-only inputs
# too: the nodes `ninja TARGETS` brings up to date.
declare -A built=()
frontier=("${targets[@]}")
while ((${#frontier[@]})); do
  next=()
  while read -r node; do
    if [[ -z ${built[$node]+set} ]]; then
      built[$node]=1
      next+=("$node")
    fi
  done < <(ninja -C "$build_dir" -t query "${frontier[@]}" |
    sed -n '/^  input: /,/^  outputs:$/{/^    /{s/^    \(|| \||\)\?//;p}}')
  frontier=("${next[@]}")
done

missing=0
while read -r file; do
  relative=${file#"$build_dir"/}
  # Files written when the build is configured are there whatever is built.
  if ! ninja -C "$build_dir" -t query "$relative" >/dev/null 2>&1; then continue; fi
  if [[ -z ${built[$relative]+set} ]]; then
    echo "installed but not built by 'tools/quillmere.sh run': $relative" >&2
    missing=1
  fi
done < <(grep -rhoE "\"$build_dir/[^\"\$]+\"" --include=cmake_install.cmake "$build_dir" |
  tr -d '"' | grep -v '/cmake_install\.cmake$' | sort -u)
exit "$missing"

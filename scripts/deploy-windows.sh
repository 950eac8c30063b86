#!/usr/bin/env bash
# Lays beside the Windows programs in DIR every DLL they need from the build machine: Qt's
# (with the plugins named below), curl's, OpenSSL's, nghttp2's and the mingw-w64 -posix
# runtime (libstdc++-6, libgcc_s_seh-1, libwinpthread-1). The programs' import tables tell
# what is needed, read with objdump, DLL by DLL until nothing new turns up; a DLL found in none
# of the search directories is taken for part of Windows.
#
#   scripts/deploy-windows.sh DIR PREFIX...     # PREFIX: the dependencies' install prefixes
#
# DEPLOY_PLUGINS lists the Qt plugins to lay down (default: the windows platform plugin and
# the vista style; the tests add the offscreen platform).
set -euo pipefail
dir=$1
shift
TRIPLE=x86_64-w64-mingw32
OBJDUMP=${OBJDUMP:-$TRIPLE-objdump}

search=()
for prefix in "$@"; do
    [ -n "$prefix" ] && [ -d "$prefix/bin" ] && search+=("$prefix/bin")
done
# The runtime of the -posix compilers (Debian installs one per gcc version).
gcc_dir=$(dirname "$($TRIPLE-g++-posix -print-libgcc-file-name)")
search+=("$gcc_dir" "/usr/$TRIPLE/lib")

qt_plugins=""
for prefix in "$@"; do
    [ -n "$prefix" ] && [ -d "$prefix/plugins/platforms" ] && qt_plugins="$prefix/plugins"
done
for plugin in ${DEPLOY_PLUGINS-platforms/qwindows styles/qwindowsvistastyle}; do
    [ -n "$qt_plugins" ] || { echo "deploy-windows: no Qt plugins among the prefixes" >&2; exit 1; }
    if [ -f "$qt_plugins/$plugin.dll" ]; then
        mkdir -p "$dir/$(dirname "$plugin")"
        cp -u "$qt_plugins/$plugin.dll" "$dir/$plugin.dll"
    elif [ "$plugin" = platforms/qwindows ]; then
        echo "deploy-windows: $qt_plugins/$plugin.dll is missing" >&2
        exit 1
    fi
done

# Where a DLL named (in any letter case) is found, or nothing.
find_dll() {
    local name=$1 d found
    for d in "${search[@]}"; do
        found=$(find "$d" -maxdepth 1 -iname "$name" -print -quit)
        [ -n "$found" ] && { echo "$found"; return 0; }
    done
    return 0
}

declare -A seen=()
queue=()
while IFS= read -r -d '' file; do
    queue+=("$file")
done < <(find "$dir" \( -iname '*.exe' -o -iname '*.dll' \) -print0)
copied=0
while ((${#queue[@]})); do
    file=${queue[0]}
    queue=("${queue[@]:1}")
    while read -r name; do
        key=${name,,}
        [ -n "${seen[$key]:-}" ] && continue
        seen[$key]=1
        [ -n "$(find "$dir" -maxdepth 1 -iname "$name" -print -quit)" ] && continue
        source=$(find_dll "$name")
        [ -n "$source" ] || continue # part of Windows
        cp "$source" "$dir/"
        copied=$((copied + 1))
        queue+=("$dir/$(basename "$source")")
    done < <($OBJDUMP -p "$file" | sed -n 's/^\s*DLL Name: //p' | tr -d '\r')
done
echo "deploy-windows: $copied DLLs laid down in $dir" >&2

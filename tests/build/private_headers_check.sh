#!/bin/sh
# Checks that each QorTool library shows other folders its public headers
# only. A program built on every library (its include path is in
# PROBE_PATH_FILE) must compile each public header on its own and must not
# find any other header of a library's folder; and no library may build with
# another library's folder on its include path.
#
# private_headers_check.sh CXX SOURCE_DIR PROBE_PATH_FILE LIBRARY_PATHS_FILE SET...
#   SET is TARGET:FOLDER:HEADER,HEADER,... (as cmake/QorHeaders.cmake
#   records it); each *_FILE holds one include directory a line, the second
#   as TARGET<TAB>DIRECTORY.
set -eu
cxx=$1 source_dir=$2 probe_path_file=$3 library_paths_file=$4
shift 4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
flags=
while IFS= read -r dir; do
    [ -n "$dir" ] && flags="$flags -I$dir"
done <"$probe_path_file"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Compiles a file that includes only $1, from an empty directory, so that
# nothing but the include path can supply it. Leaves the compiler's words
# in $work/err.
compiles() {
    printf '#include "%s"\n' "$1" >"$work/probe.cpp"
    # shellcheck disable=SC2086  # flags is a list of words
    (cd "$work" && "$cxx" -std=c++17 -fsyntax-only $flags probe.cpp) >"$work/err" 2>&1
}

folders=
for set in "$@"; do
    target=${set%%:*}
    rest=${set#*:}
    folder=${rest%%:*}
    public=",${rest#*:},"
    folders="$folders $folder"
    found_one=no
    for path in "$source_dir/$folder"/*.h; do
        [ -e "$path" ] || continue
        header=${path##*/}
        case $public in
        *",$header,"*)
            found_one=yes
            compiles "$header" || fail "$folder/$header is public in $target but does not compile on its own: $(head -n 3 "$work/err")"
            ;;
        *)
            if compiles "$header"; then
                fail "$folder/$header is private to $folder/ but a program built on the libraries can include it"
            elif ! grep -q "$header" "$work/err"; then
                fail "$folder/$header: the probe failed for another reason: $(head -n 3 "$work/err")"
            fi
            ;;
        esac
    done
    [ "$found_one" = yes ] || fail "$target: no public header of $folder/ was checked"
    # A subfolder (detail/) holds implementation only: reachable neither by
    # its path below the folder nor by its bare name.
    for path in "$source_dir/$folder"/*/*.h; do
        [ -e "$path" ] || continue
        inner=${path#"$source_dir/$folder"/}
        for name in "$inner" "${inner##*/}"; do
            if compiles "$name"; then
                fail "$folder/$inner is private to $folder/ but a program built on the libraries can include it as \"$name\""
            elif ! grep -q "$name" "$work/err"; then
                fail "$folder/$inner: the probe failed for another reason: $(head -n 3 "$work/err")"
            fi
        done
    done
done

# A library's own include path holds no other library's folder: its sources
# reach their own private headers beside them, everything else through the
# public sets.
while IFS="$(printf '\t')" read -r target dir; do
    [ -n "$dir" ] || continue
    for folder in $folders; do
        if [ "${dir%/}" = "$source_dir/$folder" ]; then
            fail "$target builds with the folder $folder/ on its include path"
        fi
    done
done <"$library_paths_file"

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "private headers: $# libraries checked"

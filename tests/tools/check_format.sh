#!/bin/sh
# Fails when a C++ source of the project differs from what clang-format makes of it.
cd "$1" || exit 1
files=$(git ls-files 'src/*.cpp' 'src/*.h' 'gamehost/*.cpp' 'gamehost/*.h' 'tests/*.cpp' 'tests/*.h' 'tools/*.cpp' 'tools/*.h' 2>/dev/null)
[ -n "$files" ] || files=$(find src gamehost tests -name '*.cpp' -o -name '*.h')
clang-format --dry-run -Werror $files

#!/bin/sh
# The plug-in exports exactly the two loader entries, undecorated, and imports system DLLs only.
objdump="$1"; dll="$2"
dump=$("$objdump" -p "$dll") || exit 1
fail=0
exports=$(printf '%s\n' "$dump" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -E '^[[:space:]]*\[ *[0-9]+\]' | sed 's/.*\] //' | sort | tr '\n' ' ')
if [ "$exports" != "FOSEPlugin_Load FOSEPlugin_Query " ]; then
  echo "exports are '$exports', expected 'FOSEPlugin_Load FOSEPlugin_Query '"; fail=1
fi
allowed='^(KERNEL32|USER32|ADVAPI32|WINMM|SHLWAPI|MSVCRT|NTDLL)\.DLL$'
for name in $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
  upper=$(printf '%s' "$name" | tr a-z A-Z)
  printf '%s\n' "$upper" | grep -Eq "$allowed" || { echo "imports non-system DLL $name"; fail=1; }
done
printf '%s\n' "$dump" | grep -q 'DLL Name' || { echo "no import list found"; fail=1; }
[ $fail = 0 ] && echo "exports: $exports; imports:" $(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name: //p')
exit $fail

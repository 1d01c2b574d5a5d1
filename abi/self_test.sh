#!/usr/bin/env bash
# The ABI check's rules on planted changes to copies of the baselines: each
# case edits a copy, runs the check's comparison and expects it to fail (an
# incompatible change) or to pass naming the addition.
#
#   self_test.sh ABI_CHECK ABI_DIR WORK
set -uo pipefail
check=$1 dir=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
failed=0

# plant_xml NAME PYTHON: a copy of the abidw baseline, edited by PYTHON (s is
# the text).
plant_xml() {
  python3 - "$dir/libtavrin.so.3.abi" "$work/$1.abi" "$2" <<'PY' || { echo "cannot plant $1"; exit 1; }
import sys
src, dst, edit = sys.argv[1:4]
s = open(src).read()
before = s
exec(edit)
assert s != before, "the edit changed nothing"
open(dst, "w").write(s)
PY
}
# A uint32_t field appended to NvsDnsInfo: 516 -> 520 bytes.
plant_xml field_added "
import re
m = re.search(r\"(<class-decl name='NvsDnsInfo' size-in-bits=')4128('.*?)(\n    </class-decl>)\", s, re.S)
u32 = re.search(r\"<var-decl name='dwInfo1' type-id='([^']*)'\", m.group(2)).group(1)
member = \"\n      <data-member access='public' layout-offset-in-bits='4128'>\n        <var-decl name='dwPlanted' type-id='%s' visibility='default'/>\n      </data-member>\" % u32
s = s[:m.start()] + m.group(1) + '4160' + m.group(2) + member + m.group(3) + s[m.end():]
"
# szId of NvsDnsInfo moved by 4 bytes (the record's size unchanged).
plant_xml field_moved "
s = s.replace(\"layout-offset-in-bits='1056'>\n        <var-decl name='szId'\", \"layout-offset-in-bits='1088'>\n        <var-decl name='szId'\", 1)
"
# Tavrin_LastLogonError gone.
plant_xml export_removed "
import re
s = re.sub(r\"\n    <elf-symbol name='Tavrin_LastLogonError'[^\n]*\", '', s)
s = re.sub(r\"\n    <function-decl name='Tavrin_LastLogonError'.*?</function-decl>\", '', s, flags=re.S)
"
# A new export Tavrin_Planted, shaped like Tavrin_LastLogonError.
plant_xml export_added "
import re
sym = re.search(r\"\n    <elf-symbol name='Tavrin_LastLogonError'[^\n]*\", s).group(0)
fn = re.search(r\"\n    <function-decl name='Tavrin_LastLogonError'.*?</function-decl>\", s, re.S).group(0)
s = s.replace(sym, sym + sym.replace('Tavrin_LastLogonError', 'Tavrin_Planted'), 1)
s = s.replace(fn, fn + fn.replace('Tavrin_LastLogonError', 'Tavrin_Planted'), 1)
"

# plant_facts NAME SED: a copy of the facts baseline, edited by SED.
plant_facts() {
  sed "$2" "$dir/tavrin-3.txt" >"$work/$1.txt"
  cmp -s "$dir/tavrin-3.txt" "$work/$1.txt" && { echo "cannot plant $1"; exit 1; }
}
plant_facts const_changed 's/^const TAVRIN_ERR_TIMEOUT 302$/const TAVRIN_ERR_TIMEOUT 305/'
plant_facts record_grown 's/^record NvsConnectResult size 36 align 4$/record NvsConnectResult size 40 align 4/'
plant_facts export_gone '/^export Tavrin_SetWireTap$/d'
plant_facts const_added '$a const TAVRIN_ERR_PLANTED 310'

# kind case expected-result text-the-output-must-hold
cases=(
  "abi   field_added    fail NvsDnsInfo"
  "abi   field_moved    fail szId"
  "abi   export_removed fail Tavrin_LastLogonError"
  "abi   export_added   pass Tavrin_Planted"
  "facts const_changed  fail TAVRIN_ERR_TIMEOUT 305"
  "facts record_grown   fail NvsConnectResult size 40"
  "facts export_gone    fail - export Tavrin_SetWireTap"
  "facts const_added    pass + const TAVRIN_ERR_PLANTED 310"
)
for c in "${cases[@]}"; do
  read -r kind name want text <<<"$c"
  if [ "$kind" = abi ]; then
    out=$("$check" compare-abi "$dir/libtavrin.so.3.abi" "$work/$name.abi" 2>&1)
  else
    out=$("$check" compare-facts "$dir/tavrin-3.txt" "$work/$name.txt" 2>&1)
  fi
  rc=$?
  got=pass
  [ $rc -eq 0 ] || got=fail
  if [ "$got" = "$want" ] && grep -qF -- "$text" <<<"$out"; then
    echo "PASS $kind $name: $got"
  else
    echo "FAIL $kind $name: expected $want naming '$text', got $got (exit $rc):"
    echo "$out"
    failed=1
  fi
done
exit $failed

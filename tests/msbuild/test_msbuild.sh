#!/usr/bin/env bash
# The MSBuild targets (msbuild/build/native) under mono's xbuild, on the
# project snippet of the README's "Visual Studio (MSBuild)" section, with a
# target standing in for the Visual C++ link that records what it is given:
#   the first build trims every unit and links the copies;
#   a second build trims nothing;
#   a touched unit alone is trimmed again;
#   a malformed unit fails the build with the canonical error naming it, and
#   leaves no copy; mended, it alone is trimmed again;
#   so do a missing tool, a missing unit and two units given one copy;
#   a static library gets the copies as its inputs;
#   the clean target removes the copies.
#   test_msbuild.sh OBSNIP XBUILD LLVM_MC LLVM_AR WORKDIR
# Exits 77 (skipped) when xbuild, llvm-mc or llvm-ar is missing.
set -euo pipefail
obsnip=$1 xbuild=$2 mc=$3 ar=$4 work=$5
source=$(cd "$(dirname "$0")/../.." && pwd)
for tool in "$xbuild" "$mc" "$ar"; do
    [ -n "$tool" ] && [ -x "$tool" ] || {
        echo "skipped: needs xbuild, llvm-mc and llvm-ar"
        exit 77
    }
done
fail() {
    echo "FAILED: $*"
    exit 1
}

rm -rf "$work" && mkdir -p "$work"
cd "$work"
# The zip's layout: build/native/ beside where obsnip.exe would be.
mkdir -p obsnip/build/native units vendor lib
cp "$source"/msbuild/build/native/obsnip.props "$source"/msbuild/build/native/obsnip.targets \
    obsnip/build/native/

# Units: a function to keep, then the module code; one of them also defines
# an external in the module code, which goes with it (a warning).
unit() { # unit NAME OUT [late]
    {
        printf '        .text\n        .globl  _%s_value\n_%s_value:\n' "$1" "$1"
        printf '        movl    $%d, %%eax\n        retl\n' "${#1}"
        printf '        .globl  initialization\ninitialization:\n        calll   _RegisterUnit\n        retl\n'
        [ "${3-}" = late ] && printf '        .globl  _late_%s\n_late_%s:\n        retl\n' "$1" "$1"
        printf '        .globl  Finalization\nFinalization:\n        calll   _System_HandleFinally\n        retl\n'
    } >"$1.s"
    "$mc" -triple=i386-pc-win32 -filetype=obj -o "$2" "$1.s"
}
unit alpha units/alpha.obj
unit beta units/beta.obj
unit other vendor/alpha.obj late
unit gamma gamma.obj
unit delta delta.obj
unit epsilon vendor/epsilon.obj
unit zeta units/zeta.obj
"$ar" rcs lib/units.lib gamma.obj delta.obj
cp units/alpha.obj alpha.good

# The project: the README's snippet between what Microsoft.Cpp.props and the
# compile step give a VC++ project (and a unit left out of the build, one
# with options, one listed twice), and a stand-in for its link that records
# its inputs and their options.
snippet=$(awk '/^### Visual Studio \(MSBuild\)/ { section = 1; next }
    section && /^#/ { exit }
    section && /^ *```xml/ { block = 1; next }
    block && /^ *```/ { exit }
    block { print }' "$source/README.md")
[ -n "$snippet" ] || fail "no xml block in the README's Visual Studio (MSBuild) section"
cat >app.vcxproj <<PROJECT
<Project DefaultTargets="Build" ToolsVersion="4.0" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <IntDir>obj\\Debug\\</IntDir>
  </PropertyGroup>
  <ItemGroup>
    <Link Include="\$(IntDir)main.obj" />
    <ObsnipUnit Include="\$(ExtraUnit)" Condition="'\$(ExtraUnit)' != ''" />
    <!-- Left out: no such file, and it would fail the build. -->
    <ObsnipUnit Include="units\\left-out.obj">
      <ExcludedFromBuild>true</ExcludedFromBuild>
    </ObsnipUnit>
    <!-- With another's copy: refused. -->
    <ObsnipUnit Include="vendor\\epsilon.obj" Condition="'\$(Collide)' != ''">
      <OutputFile>obj\\Debug\\obsnip\\units\\alpha.obj</OutputFile>
    </ObsnipUnit>
    <!-- With options of the tool's, which stay out of the link's. -->
    <ObsnipUnit Include="units\\zeta.obj">
      <AdditionalOptions>-v</AdditionalOptions>
    </ObsnipUnit>
    <!-- Listed twice: linked once. -->
    <ObsnipUnit Include="units\\beta.obj" />
  </ItemGroup>
$snippet
  <Target Name="Link" DependsOnTargets="\$(ComputeLinkInputsTargets)">
    <WriteLinesToFile File="link.txt" Lines="@(Link->'%(Identity) [%(AdditionalOptions)]')" Overwrite="true" />
  </Target>
  <Target Name="Lib" DependsOnTargets="\$(ComputeLibInputsTargets)">
    <WriteLinesToFile File="lib.txt" Lines="@(Lib->'%(Identity) [%(AdditionalOptions)]')" Overwrite="true" />
  </Target>
  <Target Name="Build" DependsOnTargets="Link" />
</Project>
PROJECT

copies="obj/Debug/obsnip/units/alpha.obj obj/Debug/obsnip/units/beta.obj
obj/Debug/obsnip/vendor/alpha.obj obj/Debug/obsnip/lib/units.lib obj/Debug/obsnip/units/zeta.obj"
build=0
# build [TARGET]: one build; its log in build-N.log, the copies it wrote in
# $written, its exit code in $status.
build() {
    build=$((build + 1))
    rm -f link.txt lib.txt
    touch stamp
    status=0
    "$xbuild" /nologo /v:n "/p:ObsnipPath=$obsnip" ${1:+/t:$1} app.vcxproj >"build-$build.log" 2>&1 ||
        status=$?
    written=$( (find obj -type f -newer stamp 2>/dev/null || true) | sort | tr '\n' ' ')
}
expect_written() { # expect_written WHAT COPIES...
    local what=$1 want
    shift
    want=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
    [ "$status" -eq 0 ] || fail "$what: exit $status; $(tail -n 20 "build-$build.log")"
    [ "$written" = "$want" ] || fail "$what: wrote '$written', not '$want'"
}
expect_link() { # every copy, and the project's own object, go to the link
    local want
    want=$(printf '%s []\n' obj/Debug/main.obj $copies | sort)
    [ "$(sort link.txt)" = "$want" ] || fail "build $build linked: $(cat link.txt)"
}
sleep_past() { sleep 1.1; } # a later time than the copies' for what changes next

build
expect_written "first build" $copies
expect_link
for unit in units/alpha.obj units/beta.obj vendor/alpha.obj lib/units.lib units/zeta.obj; do
    "$obsnip" -o direct.obj "$unit" >/dev/null 2>&1
    cmp -s direct.obj "obj/Debug/obsnip/$unit" || fail "the copy of $unit is not what obsnip -o gives"
done
grep -q "section 1 (.text): cut at" build-1.log || fail "units/zeta.obj: its -v went missing"
grep -Eq "$work/vendor/alpha.obj ?: +warning OBSNIP2: _late_other was removed with the module code" \
    build-1.log || fail "no canonical warning for vendor/alpha.obj: $(grep -i warning build-1.log)"

build
expect_written "second build" ""
expect_link

sleep_past
touch units/beta.obj
build
expect_written "units/beta.obj touched" obj/Debug/obsnip/units/beta.obj
expect_link

sleep_past
head -c 200 alpha.good >units/alpha.obj
build
[ "$status" -ne 0 ] || fail "a malformed unit: the build succeeded"
grep -Eq "$work/units/alpha.obj ?: +error OBSNIP1: Malformed COFF file: " "build-$build.log" ||
    fail "a malformed unit: no canonical error naming it: $(grep -i error "build-$build.log")"
[ ! -e obj/Debug/obsnip/units/alpha.obj ] || fail "a malformed unit: its old copy is still there"
[ ! -e link.txt ] || fail "a malformed unit: the link ran"

sleep_past
cp alpha.good units/alpha.obj
build
expect_written "units/alpha.obj mended" obj/Debug/obsnip/units/alpha.obj
expect_link

# Failures that fail the build before the link, named in
# the canonical form: the tool missing, a unit listed that does not exist.
for case in "missing tool|/p:ObsnipPath=$work/none/obsnip|app.vcxproj ?: +error OBSNIP1: no obsnip at $work/none/obsnip" \
    "missing unit|/p:ExtraUnit=units/gone.obj|$work/units/gone.obj ?: +error OBSNIP1: No such file or directory" \
    "two units, one copy|/p:Collide=1|app.vcxproj ?: +error OBSNIP1: units [^ ]*/(units/alpha|vendor/epsilon).obj;[^ ]*/(units/alpha|vendor/epsilon).obj would have one trimmed copy, obj/Debug/obsnip/units/alpha.obj"; do
    IFS='|' read -r what option pattern <<<"$case"
    sleep_past
    rm -f link.txt
    status=0
    "$xbuild" /nologo /v:n "/p:ObsnipPath=$obsnip" "$option" app.vcxproj >"case.log" 2>&1 || status=$?
    [ "$status" -ne 0 ] || fail "$what: the build succeeded"
    grep -Eq "$pattern" case.log || fail "$what: no '$pattern' in: $(grep -i error case.log)"
    [ ! -e link.txt ] || fail "$what: the link ran"
done

build Lib
[ "$(sort lib.txt)" = "$(printf '%s []\n' $copies | sort)" ] || fail "a static library got: $(cat lib.txt)"

build ObsnipClean
[ "$status" -eq 0 ] && [ ! -e obj/Debug/obsnip ] || fail "ObsnipClean left $(find obj)"
echo "xbuild: every unit trimmed and linked, then none, then the touched one; the malformed one named; clean"

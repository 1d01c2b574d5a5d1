#!/usr/bin/env bash
# Makes the two NuGet packages from a Debian-layout Linux build and a Windows
# build (scripts/package.sh deb and windows):
#   Tavrin.Native.VERSION.nupkg  runtimes/win-x64/native/tavrin.dll,
#                                runtimes/linux-x64/native/libtavrin.so,
#                                build/native/include/tavrin/tavrin.h,
#                                build/native/lib/x64/tavrin.lib and
#                                build/native/Tavrin.Native.targets
#   Tavrin.Net.VERSION.nupkg     lib/net462/Tavrin.Net.dll (bindings/dotnet/
#                                Tavrin.cs) with its XML documentation
#                                lib/net462/Tavrin.Net.xml, depending on
#                                Tavrin.Native of the same version
# Both carry README.md (bindings/dotnet/nuget/README.md).
# with Debian's nuget (nuget pack) and Mono's compiler.
#
#   scripts/nuget-pack.sh LINUX_BUILD WINDOWS_BUILD OUT_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -eq 3 ] || { echo "usage: scripts/nuget-pack.sh LINUX_BUILD WINDOWS_BUILD OUT_DIR" >&2; exit 2; }
source "$ROOT/scripts/deps.sh"
ensure_packages "${TAVRIN_NUGET_PACKAGES[@]}"
linux=$(realpath "$1") windows=$(realpath "$2") out=$(realpath -m "$3")
version=$(sed -n 's/^#define TAVRIN_VERSION_TEXT *"\(.*\)"/\1/p' "$ROOT/include/tavrin/tavrin.h")
stage=$out/stage
rm -rf "$out"
mkdir -p "$stage/native" "$stage/net"

# The shipped images: installed (stripped) from each build's runtime component.
cmake --install "$linux" --prefix "$stage/linux" --component runtime --strip >/dev/null
cmake --install "$windows" --prefix "$stage/windows" --component runtime >/dev/null
n=$stage/native
mkdir -p "$n/runtimes/win-x64/native" "$n/runtimes/linux-x64/native" "$n/include/tavrin" "$n/lib"
cp "$stage/windows/bin/tavrin.dll" "$n/runtimes/win-x64/native/"
# A package holds no links: the library under the name the loader asks for.
cp "$(ls "$stage"/linux/lib*/*/libtavrin.so.*.* "$stage"/linux/lib*/libtavrin.so.*.* 2>/dev/null | head -n 1)" \
  "$n/runtimes/linux-x64/native/libtavrin.so"
cp "$ROOT/include/tavrin/tavrin.h" "$n/include/tavrin/"
cp "$windows/src/tavrin.lib" "$n/lib/"
cp "$ROOT/LICENSE" "$ROOT/bindings/dotnet/nuget/Tavrin.Native.targets" "$ROOT/bindings/dotnet/nuget/README.md" "$n/"

mkdir -p "$stage/net/lib/net462"
# The assembly carries the packages' version: the binding finds the native
# library of the Tavrin.Native package of that version.
cat >"$stage/AssemblyInfo.cs" <<EOF
using System.Reflection;
[assembly: AssemblyTitle("Tavrin.Net")]
[assembly: AssemblyVersion("$version")]
[assembly: AssemblyFileVersion("$version")]
[assembly: AssemblyInformationalVersion("$version")]
EOF
mcs -langversion:7 -warnaserror+ -target:library -sdk:4.6.2-api -out:"$stage/net/lib/net462/Tavrin.Net.dll" \
  -doc:"$stage/net/lib/net462/Tavrin.Net.xml" "$ROOT/bindings/dotnet/Tavrin.cs" "$stage/AssemblyInfo.cs"
cp "$ROOT/LICENSE" "$ROOT/bindings/dotnet/nuget/README.md" "$stage/net/"

for id in Tavrin.Native Tavrin.Net; do
  base=$n
  [ $id = Tavrin.Net ] && base=$stage/net
  nuget pack "$ROOT/bindings/dotnet/nuget/$id.nuspec" -BasePath "$base" -OutputDirectory "$out" \
    -Properties version="$version" -NoPackageAnalysis -NonInteractive >"$out/$id.pack.log" 2>&1 ||
    { cat "$out/$id.pack.log"; exit 1; }
done
ls "$out"/*.nupkg

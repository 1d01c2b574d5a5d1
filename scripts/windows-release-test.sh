# Release phases of scripts/windows-test.sh (sourced by it, after its host
# test): the Windows package tavrin-VERSION-win64.zip is made with CPack from
# the Windows build, unpacked into a fresh folder, and what a Windows
# developer takes from it is tested there:
#   package zip         the zip of scripts/package.sh windows holds exactly the
#                       expected files; every path its README names is there
#   package images      stripped images with .gnu_debuglink and debug/ files,
#                       both import libraries hold every export of tavrin.def
#   package pdb         each image names its PDB in debug/, with the PDB's
#                       GUID and age; tavrin.pdb's publics name every export;
#                       the PDBs name the POSIX flavour's libstdc++
#   version resources   VERSIONINFO of the DLL and both tools vs GetDllVersion
#   msvc-style host     clang-cl + lld-link against tavrin.lib, no C runtime
#   mingw hosts         examples/host.c by hand, through pkg-config and
#                       through find_package (the zip's toolchain file with
#                       CMAKE_PREFIX_PATH; a usual one with tavrin_DIR)
#   windows tools       tavrin.exe vs the Linux probe against the Linux server,
#                       the Linux probe against tavrin-dirserver.exe, demo,
#                       Ctrl-C of a list (exit 130, what arrived) and of the server
# Uses from windows-test.sh: ROOT BUILD WINE JOBS DIRSERVER phase_begin
# phase_end start_peer PIDS.

release_llvm_tool() { # release_llvm_tool NAME: the versioned or plain LLVM tool
    local name=$1
    for c in "$name-14" "$name" "/usr/lib/llvm-14/bin/$name"; do
        command -v "$c" >/dev/null 2>&1 && { command -v "$c"; return 0; }
    done
    return 1
}

# Runs a Windows program under Wine from a folder; CR LF become LF.
release_wine() { # release_wine DIR EXE ARGS...
    local dir=$1
    shift
    (cd "$dir" && "$WINE" "$@") | tr -d '\r'
    return "${PIPESTATUS[0]}"
}

# Z:\... path of a Linux path, as Windows programs under Wine see it.
release_winpath() {
    printf 'Z:%s' "${1//\//\\}"
}

# Ctrl-C for a program under Wine: SIGINT, which Wine hands to the console
# control handler; then up to 10 s for it to end. Sets REL_RC to its exit
# status; fails when it still runs.
release_interrupt() { # release_interrupt PID
    local pid=$1 waited=0
    kill -INT "$pid"
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    kill -0 "$pid" 2>/dev/null && return 1
    wait "$pid"
    REL_RC=$?
}

release_phase_zip() {
    phase_begin "package zip"
    # The zip was made by scripts/package.sh windows in the build phase.
    local out=$BUILD/release
    REL_ZIP=$out/tavrin-$REL_VERSION-win64.zip
    [ -f "$REL_ZIP" ] || { echo "no $REL_ZIP"; phase_end FAILED; return 1; }
    unzip -l "$REL_ZIP" | tee "$out/zip-contents.txt"
    local top=tavrin-$REL_VERSION-win64 want got
    want=$(printf '%s\n' \
        bin/tavrin.dll bin/tavrin.exe bin/tavrin-dirserver.exe \
        lib/tavrin.lib lib/libtavrin.dll.a lib/tavrin.def \
        lib/cmake/tavrin/tavrinConfig.cmake lib/cmake/tavrin/tavrinConfigVersion.cmake \
        lib/cmake/tavrin/tavrinTargets.cmake "lib/cmake/tavrin/tavrinTargets-$REL_CONFIG.cmake" \
        lib/pkgconfig/tavrin.pc \
        include/tavrin/tavrin.h \
        share/doc/tavrin/README.md share/doc/tavrin/LICENSE share/doc/tavrin/CHANGELOG.md \
        share/doc/tavrin/HOSTS.md share/tavrin/dotnet/Tavrin.cs share/tavrin/dotnet/Tavrin.Net.dll.config \
        share/doc/tavrin/tavrin.txt share/doc/tavrin/tavrin-dirserver.txt share/doc/tavrin/tavrin-devices.txt \
        share/tavrin/wireshark/tavrin.lua share/tavrin/wireshark/WIRESHARK.md \
        share/tavrin/cmake/mingw-w64-x86_64.cmake share/tavrin/python/tavrin/__init__.py \
        share/doc/tavrin/examples/host.c share/doc/tavrin/examples/list.cpp share/doc/tavrin/examples/query.c \
        share/doc/tavrin/examples/connect.c share/doc/tavrin/examples/hostip.c \
        share/doc/tavrin/examples/runtime_load.c share/doc/tavrin/examples/threads.cpp \
        share/doc/tavrin/examples/devices.csv \
        debug/tavrin.dll.debug debug/tavrin.exe.debug debug/tavrin-dirserver.exe.debug \
        debug/tavrin.pdb debug/tavrin.exe.pdb debug/tavrin-dirserver.exe.pdb | sort)
    # The API reference's HTML: its pages for the header and each record
    # (Doxygen's style sheets and scripts beside them are not listed).
    local html listing
    # Listed once: under pipefail a grep -q that stops reading early makes
    # unzip fail with SIGPIPE, and the check with it.
    listing=$(unzip -Z1 "$REL_ZIP")
    for html in index.html tavrin_8h.html structNvsDnsInfo.html structNvsTextEntry.html structNvsTextQuery.html \
        structNvsConnectRequest.html structNvsConnectResult.html; do
        grep -qx "$top/share/doc/tavrin/html/$html" <<<"$listing" ||
            { echo "the zip has no share/doc/tavrin/html/$html"; phase_end FAILED; return 1; }
    done
    got=$(unzip -Z1 "$REL_ZIP" | grep -v '/$' | sed "s|^$top/||" | grep -v '^share/doc/tavrin/html/' | sort)
    if [ "$want" != "$got" ]; then
        echo "the zip's files differ from the expected layout (< expected, > in the zip):"
        diff <(echo "$want") <(echo "$got")
        phase_end FAILED
        return 1
    fi
    REL_PKG=$out/unpacked/$top
    rm -rf "$out/unpacked"
    mkdir -p "$out/unpacked"
    unzip -q "$REL_ZIP" -d "$out/unpacked" || { phase_end FAILED; return 1; }
    local ok=1
    # The zip's README is the package's: every path it names is in the zip.
    bash "$ROOT/tests/install/check_readme_paths.sh" "$REL_PKG/share/doc/tavrin/README.md" "$REL_PKG" || ok=0
    # The man pages come as plain text (no overstriking), the device table's
    # with every column.
    local page
    for page in tavrin tavrin-dirserver tavrin-devices; do
        if grep -q $'\b' "$REL_PKG/share/doc/tavrin/$page.txt" || ! grep -q '^SEE ALSO' "$REL_PKG/share/doc/tavrin/$page.txt"; then
            echo "FAIL share/doc/tavrin/$page.txt is not the page rendered as plain text"
            ok=0
        fi
    done
    # The .pc file names only what the zip holds: the import library, no
    # static library and none of what one would need.
    if grep -Eq 'libtavrin\.a|Libs\.private|-lstdc\+\+' "$REL_PKG/lib/pkgconfig/tavrin.pc"; then
        echo "FAIL lib/pkgconfig/tavrin.pc names what the zip does not hold:"
        cat "$REL_PKG/lib/pkgconfig/tavrin.pc"
        ok=0
    else
        echo "PASS lib/pkgconfig/tavrin.pc: $(grep '^Libs' "$REL_PKG/lib/pkgconfig/tavrin.pc")"
    fi
    grep -q '^ *connect_number$' "$REL_PKG/share/doc/tavrin/tavrin-devices.txt" &&
        echo "PASS share/doc/tavrin/tavrin-devices.txt: the device table's format, to connect_number" ||
        { echo "FAIL share/doc/tavrin/tavrin-devices.txt lacks the columns"; ok=0; }
    [ "$ok" = 1 ] && phase_end ok || phase_end FAILED
}

release_phase_images() {
    phase_begin "package images"
    local ok=1 objdump img sections name n
    objdump=$(command -v x86_64-w64-mingw32-objdump)
    for img in bin/tavrin.dll bin/tavrin.exe bin/tavrin-dirserver.exe; do
        sections=$("$objdump" -h "$REL_PKG/$img")
        if grep -q ' \.debug_' <<<"$sections"; then
            echo "FAIL $img still carries debug sections"; ok=0
        elif ! grep -q ' \.gnu_debuglink' <<<"$sections"; then
            echo "FAIL $img has no .gnu_debuglink"; ok=0
        elif ! grep -q ' \.debug_info' <<<"$("$objdump" -h "$REL_PKG/debug/$(basename "$img").debug")"; then
            echo "FAIL debug/$(basename "$img").debug holds no .debug_info"; ok=0
        else
            echo "PASS $img stripped ($(stat -c %s "$REL_PKG/$img") bytes), debug/$(basename "$img").debug linked"
        fi
    done
    cmake -DDLL="$REL_PKG/bin/tavrin.dll" -DOBJDUMP="$objdump" -P "$ROOT/tests/windows/check_dll_tables.cmake" || ok=0
    # The tools import only system DLLs besides tavrin.dll.
    for img in bin/tavrin.exe bin/tavrin-dirserver.exe; do
        local bad
        bad=$("$objdump" -p "$REL_PKG/$img" | sed -n 's/^.*DLL Name: //p' | tr 'A-Z' 'a-z' |
            grep -Ev '^(kernel32|ws2_32|msvcrt|advapi32|user32|ntdll|tavrin)\.dll$' || true)
        [ -z "$bad" ] && echo "PASS $img imports system DLLs only" || { echo "FAIL $img imports $bad"; ok=0; }
    done
    # Both import libraries name every export of tavrin.def. tavrin.lib is in
    # the short format of lib.exe: one COFF-import-file member per export.
    local exports llvm_objdump llvm_nm
    exports=$(sed -n '/^EXPORTS/,$p' "$REL_PKG/lib/tavrin.def" | sed '1d; s/;.*//; s/^[[:space:]]*//; s/[[:space:]].*//' | grep -v '^$' | sort)
    n=$(wc -l <<<"$exports")
    llvm_objdump=$(release_llvm_tool llvm-objdump) && llvm_nm=$(release_llvm_tool llvm-nm) ||
        { echo "FAIL llvm-objdump/llvm-nm not found"; phase_end FAILED; return 1; }
    local members
    members=$("$llvm_objdump" -a "$REL_PKG/lib/tavrin.lib" | grep -c 'file format COFF-import-file')
    [ "$members" = "$n" ] && echo "PASS tavrin.lib: $members COFF-import-file members, one per export" ||
        { echo "FAIL tavrin.lib: $members COFF-import-file members for $n exports"; ok=0; }
    for lib in tavrin.lib libtavrin.dll.a; do
        local imps
        imps=$("$llvm_nm" "$REL_PKG/lib/$lib" 2>/dev/null | sed -n 's/^.* __imp_\([A-Za-z_0-9]*\)$/\1/p' | sort -u)
        [ "$imps" = "$exports" ] && echo "PASS $lib: __imp_ symbols of all $n exports of tavrin.def" ||
            { echo "FAIL $lib: import symbols differ from tavrin.def:"; diff <(echo "$exports") <(echo "$imps"); ok=0; }
    done
    [ "$ok" = 1 ] && phase_end ok || phase_end FAILED
}

# The PDBs of debug/ (llvm-pdbutil): what a Windows debugger needs to take
# them for the shipped images.
release_phase_pdb() {
    phase_begin "package pdb"
    local ok=1 pdbutil readobj img pdb
    pdbutil=$(release_llvm_tool llvm-pdbutil) && readobj=$(release_llvm_tool llvm-readobj) ||
        { echo "FAIL llvm-pdbutil/llvm-readobj not found"; phase_end FAILED; return 1; }
    for img in bin/tavrin.dll bin/tavrin.exe bin/tavrin-dirserver.exe; do
        case $img in
            bin/tavrin.dll) pdb=tavrin.pdb ;;
            *) pdb=$(basename "$img").pdb ;;
        esac
        # The image's CodeView record: the PDB's name (no folder), GUID and
        # age; a debugger takes a PDB only when GUID and age are the same.
        local record summary
        record=$("$readobj" --coff-debug-directory "$REL_PKG/$img")
        summary=$("$pdbutil" dump -summary "$REL_PKG/debug/$pdb" 2>&1) ||
            { echo "FAIL debug/$pdb: llvm-pdbutil cannot read it: $summary"; ok=0; continue; }
        if python3 - "$pdb" <(echo "$record") <(echo "$summary") <<'EOF'; then
import re, sys
name, record, summary = sys.argv[1], open(sys.argv[2]).read(), open(sys.argv[3]).read()
got = re.search(r"PDBFileName: (\S+)", record).group(1)
assert got == name, f"the image names {got}"
b = bytes.fromhex(re.search(r"PDBGUID: \(([0-9A-F ]+)\)", record).group(1).replace(" ", ""))
guid = "{%s-%s-%s-%s-%s}" % (b[3::-1].hex(), b[5:3:-1].hex(), b[7:5:-1].hex(), b[8:10].hex(), b[10:].hex())
age = re.search(r"PDBAge: (\d+)", record).group(1)
assert f"GUID: {guid.upper()}" in summary, f"GUID {guid.upper()} of the image is not the PDB's"
assert re.search(rf"^\s*Age: {age}$", summary, re.M), f"age {age} of the image is not the PDB's"
assert "Has Debug Info: true" in summary and "Has Publics: true" in summary, summary
EOF
            echo "PASS $img names debug/$pdb, with its GUID and age"
        else
            echo "FAIL $img and debug/$pdb do not match"; ok=0
        fi
        # The C++ runtime in the image is the POSIX flavour's (std::mutex).
        local runtimes
        runtimes=$("$pdbutil" dump -modules "$REL_PKG/debug/$pdb" | sed -n 's/^ *Obj: `\(.*libstdc++\.a\)`.*/\1/p' | sort -u)
        if [ -n "$runtimes" ] && ! grep -qv -- '-posix/libstdc++\.a$' <<<"$runtimes"; then
            echo "PASS debug/$pdb: libstdc++ from $runtimes"
        else
            echo "FAIL debug/$pdb: libstdc++ from '$runtimes', not the POSIX flavour"; ok=0
        fi
    done
    # The DLL's PDB names every export of tavrin.def among its public symbols.
    local exports publics missing
    exports=$(sed -n '/^EXPORTS/,$p' "$REL_PKG/lib/tavrin.def" | sed '1d; s/;.*//; s/^[[:space:]]*//; s/[[:space:]].*//' | grep -v '^$' | sort)
    publics=$("$pdbutil" dump -publics "$REL_PKG/debug/tavrin.pdb" | tee "$BUILD/release/tavrin-pdb-publics.txt" |
        sed -n 's/^.*S_PUB32 .*`\(.*\)`$/\1/p' | sort -u)
    missing=$(comm -23 <(echo "$exports") <(echo "$publics"))
    if [ -z "$missing" ]; then
        echo "PASS debug/tavrin.pdb: public symbols for all $(wc -l <<<"$exports") exports of tavrin.def"
        grep -E '`(Tavrin_GetList|Tavrin_LogonServer|HostIPQuery)`$' "$BUILD/release/tavrin-pdb-publics.txt"
    else
        echo "FAIL debug/tavrin.pdb has no public symbol for:" $missing; ok=0
    fi
    [ "$ok" = 1 ] && phase_end ok || phase_end FAILED
}

release_phase_version_resources() {
    phase_begin "version resources (wine)"
    local exe=$BUILD/tests/windows/tavrin_version_resource_test.exe
    [ -f "$exe" ] || { echo "not built: $exe"; phase_end FAILED; return 1; }
    release_wine "$REL_PKG/bin" "$exe" tavrin.dll tavrin.exe tavrin-dirserver.exe | tee "$BUILD/release/version_resource.log"
    local rc=${PIPESTATUS[0]}
    [ "$rc" = 0 ] && tail -n 1 "$BUILD/release/version_resource.log" | grep -Eq '^[0-9]+ passed, 0 failed$' &&
        phase_end ok || phase_end FAILED
}

release_phase_msvc_host() {
    phase_begin "msvc-style host (wine)"
    local dir=$BUILD/release/msvc-host clang_cl lld_link
    rm -rf "$dir"
    mkdir -p "$dir"
    clang_cl=$(release_llvm_tool clang-cl) && lld_link=$(release_llvm_tool lld-link) ||
        { echo "clang-cl or lld-link missing"; phase_end FAILED; return 1; }
    # No C runtime and no SDK: the public header, the short import library,
    # kernel32 from the MinGW import libraries, an entry point of its own.
    if ! "$clang_cl" --target=x86_64-pc-windows-msvc /nologo /c /O2 /GS- /W4 /WX -Xclang -ffreestanding /X \
        -I"$REL_PKG/include" /Fo"$dir/msvc_host.obj" -- "$ROOT/tests/windows/msvc/msvc_host.c" ||
        ! "$lld_link" /nologo /nodefaultlib /entry:HostEntry /subsystem:console /out:"$dir/msvc_host.exe" \
            "$dir/msvc_host.obj" "$REL_PKG/lib/tavrin.lib" /usr/x86_64-w64-mingw32/lib/libkernel32.a; then
        phase_end FAILED
        return 1
    fi
    cp "$REL_PKG/bin/tavrin.dll" "$dir/"
    release_wine "$dir" ./msvc_host.exe "$MAIN_PORT" | tee "$dir/run.log"
    [ "${PIPESTATUS[0]}" = 0 ] && grep -q '^msvc host: all passed$' "$dir/run.log" && phase_end ok || phase_end FAILED
}

release_phase_mingw_hosts() {
    phase_begin "mingw hosts from the zip (wine)"
    local dir=$BUILD/release/mingw-hosts ok=1
    rm -rf "$dir"
    mkdir -p "$dir/by-hand"
    # By hand: the header and the GNU import library of the package.
    x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror -O2 -I"$REL_PKG/include" \
        -o "$dir/by-hand/host.exe" "$REL_PKG/share/doc/tavrin/examples/host.c" -L"$REL_PKG/lib" -ltavrin \
        -static-libgcc || ok=0
    # Through pkg-config, the package's .pc file found from where it lies.
    mkdir -p "$dir/pkg-config"
    local pc
    pc=$(PKG_CONFIG_PATH="$REL_PKG/lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags --libs tavrin) &&
        x86_64-w64-mingw32-gcc-posix -std=c99 -Wall -Wextra -Werror -O2 -o "$dir/pkg-config/host.exe" \
            "$REL_PKG/share/doc/tavrin/examples/host.c" $pc -static-libgcc || { echo "FAIL pkg-config host ($pc)"; ok=0; }
    # Through find_package(tavrin) as the README says: the package's own
    # toolchain file with the package's folder in CMAKE_PREFIX_PATH, and a
    # toolchain file of the usual kind (packages confined to the target root)
    # with tavrin_DIR.
    # A C++ host (examples/list.cpp) each way too: the package links its C++
    # runtime statically, so it runs without the MinGW DLLs; with
    # TAVRIN_MINGW_STATIC_RUNTIME=OFF it would need them (its import table).
    local how
    for how in shipped typical shipped-cpp typical-cpp shared-runtime-cpp; do
        local args=(-DCMAKE_TOOLCHAIN_FILE="$REL_PKG/share/tavrin/cmake/mingw-w64-x86_64.cmake" -DCMAKE_PREFIX_PATH="$REL_PKG")
        [[ "$how" == typical* ]] && args=(-DCMAKE_TOOLCHAIN_FILE="$ROOT/tests/install/mingw-typical-toolchain.cmake"
            -Dtavrin_DIR="$REL_PKG/lib/cmake/tavrin")
        [ "$how" = shared-runtime-cpp ] && args+=(-DTAVRIN_MINGW_STATIC_RUNTIME=OFF)
        local source=$REL_PKG/share/doc/tavrin/examples/host.c
        [[ "$how" == *-cpp ]] && source=$REL_PKG/share/doc/tavrin/examples/list.cpp
        cmake -G Ninja -S "$ROOT/tests/install/consumer" -B "$dir/find-package-$how" "${args[@]}" \
            -DCMAKE_BUILD_TYPE=Release -DHOST_SOURCE="$source" \
            >"$dir/find-package-$how.log" 2>&1 && ninja -C "$dir/find-package-$how" >>"$dir/find-package-$how.log" 2>&1 ||
            { cat "$dir/find-package-$how.log"; ok=0; }
    done
    local dlls
    for how in shipped-cpp typical-cpp shared-runtime-cpp; do
        dlls=$(x86_64-w64-mingw32-objdump -p "$dir/find-package-$how/host.exe" 2>/dev/null | sed -n 's/^\s*DLL Name: //p' | xargs)
        if [ "$how" = shared-runtime-cpp ]; then
            [[ " $dlls " == *" libstdc++-6.dll "* ]] &&
                echo "PASS find-package-$how imports the MinGW runtime DLLs, as TAVRIN_MINGW_STATIC_RUNTIME=OFF says: $dlls" ||
                { echo "FAIL find-package-$how: $dlls"; ok=0; }
        elif [[ " $dlls " == *" tavrin.dll "* && " $dlls " != *"libstdc++"* && " $dlls " != *"libgcc"* &&
                " $dlls " != *"libwinpthread"* ]]; then
            echo "PASS find-package-$how needs no MinGW runtime DLL: $dlls"
        else
            echo "FAIL find-package-$how imports: $dlls"
            ok=0
        fi
    done
    # The usual toolchain file re-roots CMAKE_PREFIX_PATH under its target
    # root: that way does not find the package, which is why the README
    # names tavrin_DIR for it.
    if cmake -G Ninja -S "$ROOT/tests/install/consumer" -B "$dir/find-package-rerooted" \
        -DCMAKE_TOOLCHAIN_FILE="$ROOT/tests/install/mingw-typical-toolchain.cmake" -DCMAKE_PREFIX_PATH="$REL_PKG" \
        -DHOST_SOURCE="$REL_PKG/share/doc/tavrin/examples/host.c" >"$dir/find-package-rerooted.log" 2>&1; then
        echo "NOTE the usual toolchain file found the package through CMAKE_PREFIX_PATH as well"
    else
        echo "PASS the usual toolchain file needs tavrin_DIR, as the README says"
    fi
    # Each host runs from its own folder with the zip's bin/ on its path
    # (WINEPATH) and nothing copied beside it.
    local host want
    for host in "$dir/by-hand/host.exe" "$dir/pkg-config/host.exe" "$dir/find-package-shipped/host.exe" \
        "$dir/find-package-typical/host.exe" "$dir/find-package-shipped-cpp/host.exe" \
        "$dir/find-package-typical-cpp/host.exe"; do
        [ -f "$host" ] || { ok=0; continue; }
        WINEPATH="$(release_winpath "$REL_PKG/bin")" release_wine "$(dirname "$host")" "$host" 127.0.0.1 "$MAIN_PORT" |
            tee "$host.log"
        local rc=${PIPESTATUS[0]}
        want=('devices (text): [1-9]' 'devices (binary): [1-9]')
        [[ "$host" == *-cpp/* ]] && want=('^text: complete: [1-9][0-9]* of' '^binary: complete: [1-9][0-9]* of')
        if [ "$rc" = 0 ] && grep -q "${want[0]}" "$host.log" && grep -q "${want[1]}" "$host.log"; then
            echo "PASS ${host#$dir/}"
        else
            echo "FAIL ${host#$dir/}"
            ok=0
        fi
    done
    [ "$ok" = 1 ] && phase_end ok || phase_end FAILED
}

release_phase_tools() {
    phase_begin "windows tools (wine)"
    local dir=$BUILD/release/tools ok=1 bin=$REL_PKG/bin
    rm -rf "$dir"
    mkdir -p "$dir"
    # The Linux probe from the build that gave the Linux server.
    local lb probe
    lb=$(cd "$(dirname "$DIRSERVER")/../.." && pwd)
    ninja -C "$lb" -j"$JOBS" tavrin-cli >/dev/null || { echo "Linux probe build failed"; phase_end FAILED; return 1; }
    probe=$lb/tools/cli/tavrin

    # tavrin.exe and the Linux probe ask the Linux server the same questions
    # and must print the same answers with the same exit status.
    local server=127.0.0.1:$MAIN_PORT
    local cases=(
        "count"
        "--binary count"
        "list"
        "--binary list"
        "--json --binary list"
        "query NVS-1001"
        "--binary query NVS-1002"
        "--binary query --name Cam-East"
        "query NO-SUCH-DEVICE"
        "version"
        "--binary version"
        "--json count"
        "connect NVS-1001 demo-user badproxy x x 1 x"
        "hostip Cam-East"
        "--client1 a-much-longer-client-text --binary count"
        "no-such-command"
    )
    local c i=0
    for c in "${cases[@]}"; do
        i=$((i + 1))
        # shellcheck disable=SC2086
        "$probe" --server "$server" $c >"$dir/linux-$i.out" 2>"$dir/linux-$i.err"
        local want=$?
        # shellcheck disable=SC2086
        release_wine "$bin" ./tavrin.exe --server "$server" $c >"$dir/win-$i.out" 2>"$dir/win-$i.err"
        local got=$?
        tr -d '\r' <"$dir/win-$i.err" >"$dir/win-$i.err.txt"
        if [ "$got" = "$want" ] && cmp -s "$dir/linux-$i.out" "$dir/win-$i.out" &&
            cmp -s "$dir/linux-$i.err" "$dir/win-$i.err.txt"; then
            echo "PASS tavrin.exe $c (exit $got, as on Linux)"
        else
            echo "FAIL tavrin.exe $c: exit $got, Linux $want; output differs:"
            diff "$dir/linux-$i.out" "$dir/win-$i.out" | head -n 10
            diff "$dir/linux-$i.err" "$dir/win-$i.err.txt" | head -n 10
            ok=0
        fi
    done
    # A server that is not there (a port just freed): log-on fails, with the
    # same exit status as the Linux probe's.
    local closed rc want_rc
    closed=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
    "$probe" --server "127.0.0.1:$closed" count >/dev/null 2>&1
    want_rc=$?
    release_wine "$bin" ./tavrin.exe --server "127.0.0.1:$closed" count >/dev/null 2>&1
    rc=$?
    if [ "$rc" = "$want_rc" ] && [ "$rc" != 0 ] && [ "$rc" != 2 ]; then
        echo "PASS tavrin.exe against a closed port exits $rc, as on Linux"
    else
        echo "FAIL closed port: exit $rc, Linux $want_rc"
        ok=0
    fi

    # tavrin.exe demo: every step gives what it should, as many as on Linux.
    local want_steps
    want_steps=$("$probe" demo 2>&1 | sed -n 's/^\([0-9]*\) of \1 steps gave what they should\.$/\1/p')
    release_wine "$bin" ./tavrin.exe demo >"$dir/demo.out" 2>&1
    rc=$?
    if [ "$rc" = 0 ] && [ -n "$want_steps" ] && grep -qx "$want_steps of $want_steps steps gave what they should." "$dir/demo.out"; then
        echo "PASS tavrin.exe demo: $want_steps of $want_steps steps, as on Linux"
    else
        echo "FAIL tavrin.exe demo (exit $rc, Linux gives $want_steps steps):"
        tail -n 20 "$dir/demo.out"
        ok=0
    fi

    # Ctrl-C during a list that trickles in (300 entries, 8 bytes a piece):
    # tavrin.exe prints what arrived as one JSON object and exits 130.
    start_peer trickle "$dir/trickle.out" "$DIRSERVER" --port 0 --generate 300 --chunk 8 || ok=0
    local tport=$PEER_PORT
    (cd "$bin" && exec "$WINE" ./tavrin.exe --server "127.0.0.1:$tport" --binary --json list --wait 20000) \
        >"$dir/ctrlc.out" 2>"$dir/ctrlc.err" &
    local cpid=$!
    PIDS+=("$cpid")
    sleep 2
    if ! release_interrupt "$cpid"; then
        echo "FAIL tavrin.exe still runs 10 s after Ctrl-C"
        ok=0
    else
        rc=$REL_RC
        if [ "$rc" = 130 ] && python3 - "$dir/ctrlc.out" <<'EOF'; then
import json, sys
v = json.loads(open(sys.argv[1], encoding="utf-8").read())
n = v["received"]
assert v["interrupted"] is True and v["complete"] is False and v["exit_code"] == 130, v
assert v["total"] == 300 and 0 < n < 300 and len(v["entries"]) == n, v
EOF
            echo "PASS Ctrl-C ends a tavrin.exe list with what arrived (exit 130)"
        else
            echo "FAIL Ctrl-C of a tavrin.exe list: exit $rc"
            tr -d '\r' <"$dir/ctrlc.err" | tail -n 5
            head -c 400 "$dir/ctrlc.out"
            ok=0
        fi
    fi

    # tavrin-dirserver.exe with a Windows path to the device table, asked by
    # the Linux probe; Ctrl-C (SIGINT, which Wine hands to the console control
    # handler) stops it in order.
    (cd "$bin" && exec "$WINE" ./tavrin-dirserver.exe --port 0 --verbose \
        --devices "$(release_winpath "$ROOT/examples/devices.csv")") >"$dir/dirserver.out" 2>&1 &
    local spid=$!
    PIDS+=("$spid")
    local wport=""
    for _ in $(seq 1 200); do
        wport=$(tr -d '\r' <"$dir/dirserver.out" | sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\).*/\1/p' | head -n 1)
        [ -n "$wport" ] && break
        kill -0 "$spid" 2>/dev/null || break
        sleep 0.05
    done
    if [ -z "$wport" ]; then
        echo "FAIL tavrin-dirserver.exe did not start:"
        cat "$dir/dirserver.out"
        ok=0
    else
        local want_count
        want_count=$(grep -cv '^\(#\|name,\)' "$ROOT/examples/devices.csv")
        for c in "count" "--binary count" "version" "--binary list" "query NVS-1001"; do
            # shellcheck disable=SC2086
            if "$probe" --server "127.0.0.1:$wport" $c >"$dir/against-win.out" 2>&1; then
                echo "PASS Linux probe $c against tavrin-dirserver.exe"
            else
                echo "FAIL Linux probe $c against tavrin-dirserver.exe:"
                cat "$dir/against-win.out"
                ok=0
            fi
        done
        "$probe" --server "127.0.0.1:$wport" count | grep -q ": $want_count\$" &&
            echo "PASS tavrin-dirserver.exe serves the $want_count devices of the table" ||
            { echo "FAIL tavrin-dirserver.exe does not serve the table's $want_count devices"; ok=0; }
        if ! release_interrupt "$spid"; then
            echo "FAIL tavrin-dirserver.exe still runs 10 s after Ctrl-C"
            ok=0
        else
            rc=$REL_RC
            if [ "$rc" = 0 ] && tr -d '\r' <"$dir/dirserver.out" | grep -q 'stopped after'; then
                echo "PASS Ctrl-C stops tavrin-dirserver.exe in order (exit 0)"
            else
                echo "FAIL Ctrl-C: exit $rc"
                cat "$dir/dirserver.out"
                ok=0
            fi
        fi
    fi
    [ "$ok" = 1 ] && phase_end ok || phase_end FAILED
}

release_phases() {
    REL_VERSION=$(sed -n 's/^#define TAVRIN_VERSION_TEXT *"\(.*\)"/\1/p' "$ROOT/include/tavrin/tavrin.h")
    REL_CONFIG=relwithdebinfo
    REL_PKG=""
    if release_phase_zip; then
        release_phase_images
        release_phase_pdb
        release_phase_version_resources
        release_phase_msvc_host
        release_phase_mingw_hosts
        release_phase_tools
    fi
}

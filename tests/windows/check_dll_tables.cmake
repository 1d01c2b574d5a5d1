# Reads the export and import tables of tavrin.dll with objdump and checks
#  - the DLL is a 64-bit PE image;
#  - it exports exactly the library's 21 functions, under plain names;
#  - it imports only DLLs that come with Windows (no MinGW runtime DLLs).
#
#   cmake -DDLL=path/to/tavrin.dll [-DOBJDUMP=x86_64-w64-mingw32-objdump] -P check_dll_tables.cmake
if(NOT DLL OR NOT EXISTS "${DLL}")
  message(FATAL_ERROR "check_dll_tables: DLL=<path> must name the built DLL (got '${DLL}')")
endif()
if(NOT OBJDUMP)
  find_program(OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${DLL}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check_dll_tables: ${OBJDUMP} -p failed (${rc}): ${err}")
endif()

set(failures "")

if(NOT dump MATCHES "file format pei-x86-64")
  list(APPEND failures "not a 64-bit PE image")
endif()

# ---- exports: the lines of the "[Ordinal/Name Pointer] Table" ----
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" pos)
if(pos LESS 0)
  list(APPEND failures "no export name table")
  set(exports "")
else()
  string(SUBSTRING "${dump}" ${pos} -1 tail)
  string(REGEX REPLACE "\n[ \t]*\n.*" "" tail "${tail}") # up to the first blank line
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" entries "${tail}")
  set(exports "")
  foreach(e IN LISTS entries)
    string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${e}")
    string(STRIP "${name}" name)
    list(APPEND exports "${name}")
  endforeach()
endif()

set(expected
  Tavrin_Startup Tavrin_Cleanup Tavrin_LogonServer Tavrin_LogoffServer
  HostIPUpdate GetAllHostID ClearAllHostID GetDllVersion GetNewVersion
  Tavrin_Query Tavrin_GetCount Tavrin_GetList Tavrin_ConnectNVS Tavrin_GetServerVersion
  HostIPStartup HostIPCleanup HostIPQuery
  Tavrin_SetDebugOutput Tavrin_ResultText Tavrin_SetWireTap Tavrin_LastLogonError
  Tavrin_GetListEx Tavrin_SetTimeouts Tavrin_SetConnectionCallback Tavrin_GetConnectionState
  Tavrin_LastRequestError Tavrin_SetLogFile)
set(missing ${expected})
list(REMOVE_ITEM missing ${exports})
set(extra ${exports})
list(REMOVE_ITEM extra ${expected})
list(LENGTH exports n_exports)
list(LENGTH expected n_expected)
if(missing)
  string(REPLACE ";" " " missing "${missing}")
  list(APPEND failures "exports missing: ${missing}")
endif()
if(extra)
  string(REPLACE ";" " " extra "${extra}")
  list(APPEND failures "unexpected exports (decorated or internal): ${extra}")
endif()
if(NOT n_exports EQUAL n_expected)
  list(APPEND failures "${n_exports} exports, expected ${n_expected}")
endif()

# ---- imports: "DLL Name:" lines ----
string(REGEX MATCHALL "DLL Name: [^\n]+" dll_lines "${dump}")
set(imports "")
foreach(l IN LISTS dll_lines)
  string(REGEX REPLACE "^DLL Name: " "" name "${l}")
  string(STRIP "${name}" name)
  list(APPEND imports "${name}")
endforeach()
if(NOT imports)
  list(APPEND failures "no import table")
endif()
foreach(name IN LISTS imports)
  string(TOLOWER "${name}" lower)
  if(NOT lower MATCHES "^(kernel32|ws2_32|msvcrt|advapi32|user32|ntdll|bcrypt|shell32|ole32)\\.dll$"
     AND NOT lower MATCHES "^api-ms-win-[a-z0-9-]+\\.dll$")
    list(APPEND failures "imports a DLL that does not come with Windows: ${name}")
  endif()
endforeach()

string(REPLACE ";" " " exports_text "${exports}")
string(REPLACE ";" " " imports_text "${imports}")
message(STATUS "exports (${n_exports}): ${exports_text}")
message(STATUS "imports: ${imports_text}")
if(failures)
  foreach(f IN LISTS failures)
    message(SEND_ERROR "check_dll_tables: ${f}")
  endforeach()
  message(FATAL_ERROR "check_dll_tables: ${DLL} failed")
endif()
message(STATUS "check_dll_tables: ${DLL} ok")

# Fails when the program named by PROGRAM loads any shared library but glibc's own, as `ldd`
# lists them: the fast-starting release executable links everything else in, or opens it on first
# use (libcurl). FORBID names glibc libraries that must not load either (a list of names such as
# libm): the program opens them on first use, and a new function used from one brings it back.
#
#   cmake -DPROGRAM=<executable> [-DFORBID=<names>] -P glibc_only.cmake

cmake_policy(SET CMP0057 NEW)

execute_process(COMMAND ldd "${PROGRAM}" OUTPUT_VARIABLE listed ERROR_VARIABLE failure
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ldd ${PROGRAM} failed: ${listed}${failure}")
endif()
string(REPLACE "\n" ";" lines "${listed}")
set(others "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "[ \t].*" "" name "${line}")
  get_filename_component(name "${name}" NAME)
  string(REGEX REPLACE "\\.so.*" "" stem "${name}")
  # The kernel's vDSO, the loader, and the libraries of glibc itself.
  if(NOT stem MATCHES "^(linux-vdso|linux-gate|ld-linux[-a-z0-9_.]*|libc|libm|libmvec|libdl|libpthread|librt|libresolv|libanl|libutil)$"
     OR stem IN_LIST FORBID)
    list(APPEND others "${line}")
  endif()
endforeach()
if(others)
  list(JOIN others "\n  " shown)
  set(allowed "glibc's only")
  if(FORBID)
    list(JOIN FORBID ", " forbidden)
    string(APPEND allowed ", not ${forbidden}")
  endif()
  message(FATAL_ERROR "${PROGRAM} loads shared libraries it must not load at its start "
    "(${allowed}):\n  ${shown}")
endif()

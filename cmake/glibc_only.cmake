# Fails when the program named by PROGRAM loads any shared library but glibc's own, as `ldd`
# lists them: the fast-starting release executable links everything else in, or opens it on first
# use (libcurl).
#
#   cmake -DPROGRAM=<executable> -P glibc_only.cmake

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
  # The kernel's vDSO, the loader, and the libraries of glibc itself.
  if(NOT name MATCHES "^(linux-vdso|linux-gate|ld-linux[-a-z0-9_.]*|libc|libm|libmvec|libdl|libpthread|librt|libresolv|libanl|libutil)\\.so")
    list(APPEND others "${line}")
  endif()
endforeach()
if(others)
  list(JOIN others "\n  " shown)
  message(FATAL_ERROR "${PROGRAM} loads shared libraries other than glibc's:\n  ${shown}")
endif()

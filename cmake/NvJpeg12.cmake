# The 12-bit libjpeg build with prefixed symbols (tools/build-jpeg12). It is
# normally installed by tools/install-deps; when it is missing, it is built
# into the build folder here, from Debian's source package.
set(NV_JPEG12_ROOT "/usr/local/nv-jpeg12" CACHE PATH "Install prefix of the 12-bit libjpeg build")

if(NOT EXISTS ${NV_JPEG12_ROOT}/lib/libnvjpeg12.a)
  set(_nv_jpeg12_local ${CMAKE_BINARY_DIR}/_deps/nv-jpeg12)
  if(NOT EXISTS ${_nv_jpeg12_local}/lib/libnvjpeg12.a)
    message(STATUS "12-bit libjpeg not found in ${NV_JPEG12_ROOT}; building it in ${_nv_jpeg12_local}")
    execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/build-jpeg12 ${_nv_jpeg12_local}
                    RESULT_VARIABLE _nv_jpeg12_rc)
    if(NOT _nv_jpeg12_rc EQUAL 0)
      message(FATAL_ERROR "Building the 12-bit libjpeg failed; run tools/install-deps")
    endif()
  endif()
  set(NV_JPEG12_ROOT ${_nv_jpeg12_local} CACHE PATH "Install prefix of the 12-bit libjpeg build" FORCE)
endif()

add_library(nv_jpeg12 STATIC IMPORTED GLOBAL)
set_target_properties(nv_jpeg12 PROPERTIES
  IMPORTED_LOCATION ${NV_JPEG12_ROOT}/lib/libnvjpeg12.a
  INTERFACE_INCLUDE_DIRECTORIES ${NV_JPEG12_ROOT}/include)

# Finds Kokkos through its CMake package config and repairs one known packaging fault.
#
# Debian's libkokkos-dev config declares two static archives, libkokkosalgorithms.a and
# libkokkossimd.a, that the package does not ship (both libraries are header-only in
# practice). CMake's generated import check then stops the configure. When that fault is
# present we load a copy of the config from the build tree in which the two targets are
# header-only interface targets; every other line of the config is used unchanged.

find_path(PNM_KOKKOS_CONFIG_DIR KokkosConfig.cmake
  HINTS ${Kokkos_DIR} ${Kokkos_ROOT}
  PATH_SUFFIXES lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/Kokkos lib/cmake/Kokkos lib64/cmake/Kokkos
  PATHS /usr /usr/local
  NO_CACHE)
if(NOT PNM_KOKKOS_CONFIG_DIR)
  message(FATAL_ERROR "Kokkos (4 or newer, OpenMP backend) was not found; run scripts/setup.sh")
endif()

set(_pnm_missing_archive FALSE)
file(GLOB _pnm_kokkos_target_files "${PNM_KOKKOS_CONFIG_DIR}/KokkosTargets-*.cmake")
foreach(_f IN LISTS _pnm_kokkos_target_files)
  file(READ "${_f}" _text)
  string(REGEX MATCHALL "[^\"]*/libkokkos(algorithms|simd)\\.a" _archives "${_text}")
  foreach(_a IN LISTS _archives)
    string(REPLACE "\${_IMPORT_PREFIX}" "" _rel "${_a}")
    # The prefix is four levels above the config directory.
    get_filename_component(_prefix "${PNM_KOKKOS_CONFIG_DIR}/../../../.." ABSOLUTE)
    if(NOT EXISTS "${_prefix}${_rel}")
      set(_pnm_missing_archive TRUE)
    endif()
  endforeach()
endforeach()

if(_pnm_missing_archive)
  set(_fixed "${CMAKE_BINARY_DIR}/kokkos-config")
  file(REMOVE_RECURSE "${_fixed}")
  file(COPY "${PNM_KOKKOS_CONFIG_DIR}/" DESTINATION "${_fixed}")
  get_filename_component(_prefix "${PNM_KOKKOS_CONFIG_DIR}/../../../.." ABSOLUTE)

  file(READ "${_fixed}/KokkosTargets.cmake" _text)
  # The copy lives elsewhere, so the prefix must not be derived from its location.
  string(REPLACE "get_filename_component(_IMPORT_PREFIX \"\${CMAKE_CURRENT_LIST_FILE}\" PATH)"
                 "set(_IMPORT_PREFIX \"${PNM_KOKKOS_CONFIG_DIR}\")" _text "${_text}")
  foreach(_lib algorithms simd)
    string(REPLACE "add_library(Kokkos::kokkos${_lib} STATIC IMPORTED)"
                   "add_library(Kokkos::kokkos${_lib} INTERFACE IMPORTED)" _text "${_text}")
  endforeach()
  file(WRITE "${_fixed}/KokkosTargets.cmake" "${_text}")

  file(GLOB _copies "${_fixed}/KokkosTargets-*.cmake")
  foreach(_f IN LISTS _copies)
    file(READ "${_f}" _text)
    string(REGEX REPLACE "# Import target \"Kokkos::kokkos(algorithms|simd)\"[^#]*" "" _text "${_text}")
    file(WRITE "${_f}" "${_text}")
  endforeach()
  set(Kokkos_DIR "${_fixed}" CACHE PATH "Kokkos package config (repaired copy)" FORCE)
  message(STATUS "Kokkos: using a repaired copy of the package config from ${PNM_KOKKOS_CONFIG_DIR}")
else()
  set(Kokkos_DIR "${PNM_KOKKOS_CONFIG_DIR}" CACHE PATH "Kokkos package config" FORCE)
endif()

find_package(Kokkos 4 CONFIG REQUIRED)

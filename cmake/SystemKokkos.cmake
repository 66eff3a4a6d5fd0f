# The Kokkos installed on the machine, if this build can use it.
#
# pnm_find_system_kokkos(<dir-var> <why-var>) sets <dir-var> to the package config folder
# of an installed Kokkos that is version 4 or newer and has the OpenMP backend; otherwise it
# leaves <dir-var> empty and says in <why-var> what was found. The config is only read, not
# loaded, so that a Kokkos built from source can still take the Kokkos:: target names.
#
# pnm_use_system_kokkos(<dir>) loads it, repairing one known packaging fault first.

function(pnm_find_system_kokkos dir_var why_var)
  set(${dir_var} "" PARENT_SCOPE)
  find_path(_dir KokkosConfig.cmake
    HINTS ${Kokkos_DIR} ${Kokkos_ROOT} $ENV{Kokkos_ROOT} ${CMAKE_PREFIX_PATH}
    PATH_SUFFIXES lib/${CMAKE_LIBRARY_ARCHITECTURE}/cmake/Kokkos lib/cmake/Kokkos lib64/cmake/Kokkos
    PATHS /usr /usr/local
    NO_CACHE)
  if(NOT _dir)
    set(${why_var} "no installed Kokkos was found" PARENT_SCOPE)
    return()
  endif()
  # Both files are written by CMake and Kokkos in a fixed form:
  # set(PACKAGE_VERSION "5.2.2") and set(Kokkos_DEVICES OPENMP;SERIAL).
  file(STRINGS "${_dir}/KokkosConfigVersion.cmake" _version REGEX "^set\\(PACKAGE_VERSION ")
  string(REGEX MATCH "[0-9][0-9.]*" _version "${_version}")
  file(STRINGS "${_dir}/KokkosConfigCommon.cmake" _devices REGEX "^set\\(Kokkos_DEVICES ")
  string(REGEX REPLACE "^set\\(Kokkos_DEVICES (.*)\\)$" "\\1" _devices "${_devices}")
  if(NOT _version OR _version VERSION_LESS 4)
    set(${why_var} "the Kokkos in ${_dir} is version '${_version}', not 4 or newer" PARENT_SCOPE)
  elseif(NOT "OPENMP" IN_LIST _devices)
    set(${why_var} "the Kokkos in ${_dir} has no OpenMP backend (backends: ${_devices})" PARENT_SCOPE)
  else()
    set(${dir_var} "${_dir}" PARENT_SCOPE)
    set(${why_var} "Kokkos ${_version} from ${_dir}" PARENT_SCOPE)
  endif()
endfunction()

# Debian's libkokkos-dev config declares two static archives, libkokkosalgorithms.a and
# libkokkossimd.a, that the package does not ship (both libraries are header-only in
# practice). CMake's generated import check then stops the configure. When that fault is
# present we load a copy of the config from the build tree in which the two targets are
# header-only interface targets; every other line of the config is used unchanged.
macro(pnm_use_system_kokkos config_dir)
  set(_pnm_missing_archive FALSE)
  # The prefix is four levels above the config directory.
  get_filename_component(_prefix "${config_dir}/../../../.." ABSOLUTE)
  file(GLOB _pnm_kokkos_target_files "${config_dir}/KokkosTargets-*.cmake")
  foreach(_f IN LISTS _pnm_kokkos_target_files)
    file(READ "${_f}" _text)
    string(REGEX MATCHALL "[^\"]*/libkokkos(algorithms|simd)\\.a" _archives "${_text}")
    foreach(_a IN LISTS _archives)
      string(REPLACE "\${_IMPORT_PREFIX}" "" _rel "${_a}")
      if(NOT EXISTS "${_prefix}${_rel}")
        set(_pnm_missing_archive TRUE)
      endif()
    endforeach()
  endforeach()

  if(_pnm_missing_archive)
    set(_fixed "${CMAKE_BINARY_DIR}/kokkos-config")
    file(REMOVE_RECURSE "${_fixed}")
    file(COPY "${config_dir}/" DESTINATION "${_fixed}")

    file(READ "${_fixed}/KokkosTargets.cmake" _text)
    # The copy lives elsewhere, so the prefix must not be derived from its location.
    string(REPLACE "get_filename_component(_IMPORT_PREFIX \"\${CMAKE_CURRENT_LIST_FILE}\" PATH)"
                   "set(_IMPORT_PREFIX \"${config_dir}\")" _text "${_text}")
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
    message(STATUS "Kokkos: using a repaired copy of the package config from ${config_dir}")
  else()
    set(Kokkos_DIR "${config_dir}" CACHE PATH "Kokkos package config" FORCE)
  endif()

  find_package(Kokkos 4 CONFIG REQUIRED)
endmacro()

# Chooses the Kokkos the kernels are built with, and provides the Kokkos::kokkos target.
#
# By default that is the Kokkos installed on the machine (version 4 or newer, OpenMP
# backend). Where there is none, or when asked, Kokkos is built from its release source as
# part of this build: static, position-independent and with the OpenMP backend only, so it
# is linked into the module and the installed package needs no Kokkos on the machine.
#
#   PNM_KOKKOS_FROM_SOURCE  ON: build Kokkos from source even where one is installed.
#   PNM_KOKKOS_SOURCE       a local copy of the release archive (checked against its
#                           SHA-256 below) or an unpacked Kokkos source tree (used as it is),
#                           instead of downloading the archive.
#
# Both are CMake cache variables; an environment variable of the same name, when set,
# overrides them for that run (handy with pip, which passes no CMake flags by default).

set(PNM_KOKKOS_RELEASE 4.6.01)
set(PNM_KOKKOS_URL
    "https://github.com/kokkos/kokkos/releases/download/${PNM_KOKKOS_RELEASE}/kokkos-${PNM_KOKKOS_RELEASE}.tar.gz")
set(PNM_KOKKOS_SHA256 b9d70e4653b87a06dbb48d63291bf248058c7c7db4bd91979676ad5609bb1a3a)

option(PNM_KOKKOS_FROM_SOURCE "Build Kokkos from its release source even where one is installed" OFF)
set(PNM_KOKKOS_SOURCE "" CACHE PATH "Kokkos release archive or source tree to build from instead of downloading")
foreach(_var PNM_KOKKOS_FROM_SOURCE PNM_KOKKOS_SOURCE)
  if(DEFINED ENV{${_var}})
    set(${_var} "$ENV{${_var}}")
  endif()
endforeach()

include(SystemKokkos)

function(pnm_kokkos_from_source)
  include(FetchContent)
  set(_source "${PNM_KOKKOS_SOURCE}")
  if(_source STREQUAL "")
    set(_from "${PNM_KOKKOS_URL}")
  else()
    get_filename_component(_source "${_source}" ABSOLUTE)
    if(IS_DIRECTORY "${_source}")
      # FetchContent's own override: take the tree as it is, download nothing.
      set(FETCHCONTENT_SOURCE_DIR_KOKKOS "${_source}")
    elseif(NOT EXISTS "${_source}")
      message(FATAL_ERROR "PNM_KOKKOS_SOURCE is ${_source}: no such archive or folder")
    endif()
    set(_from "${_source}")
  endif()
  message(STATUS "Kokkos: building ${PNM_KOKKOS_RELEASE} from ${_from} (static, OpenMP backend)")

  # Kokkos's own options. Its backend switches must be cache entries: Kokkos declares them
  # under old policy settings, which drop a plain variable of the same name.
  set(Kokkos_ENABLE_OPENMP ON CACHE BOOL "Kokkos OpenMP backend" FORCE)
  set(Kokkos_ENABLE_SERIAL OFF CACHE BOOL "Kokkos Serial backend: unused, the kernels run on OpenMP" FORCE)
  set(BUILD_SHARED_LIBS OFF)  # linked into the module: no Kokkos library to install
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)  # static code inside a shared module
  FetchContent_Declare(kokkos URL "${_from}" URL_HASH SHA256=${PNM_KOKKOS_SHA256})
  FetchContent_MakeAvailable(kokkos)
endfunction()

if(PNM_KOKKOS_FROM_SOURCE)
  message(STATUS "Kokkos: PNM_KOKKOS_FROM_SOURCE is set, the installed Kokkos is not used")
  pnm_kokkos_from_source()
else()
  pnm_find_system_kokkos(_pnm_kokkos_dir _pnm_kokkos_why)
  if(_pnm_kokkos_dir)
    message(STATUS "Kokkos: ${_pnm_kokkos_why}")
    pnm_use_system_kokkos("${_pnm_kokkos_dir}")
  else()
    message(STATUS "Kokkos: ${_pnm_kokkos_why}; building it from source instead")
    pnm_kokkos_from_source()
  endif()
endif()

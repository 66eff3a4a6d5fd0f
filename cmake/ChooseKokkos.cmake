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
# overrides them (handy with pip, which passes no CMake flags by default).

set(PNM_KOKKOS_RELEASE 4.6.01)
set(PNM_KOKKOS_URL
    "https://github.com/kokkos/kokkos/releases/download/${PNM_KOKKOS_RELEASE}/kokkos-${PNM_KOKKOS_RELEASE}.tar.gz")
set(PNM_KOKKOS_SHA256 b9d70e4653b87a06dbb48d63291bf248058c7c7db4bd91979676ad5609bb1a3a)

# A cache setting that an environment variable of the same name, when set, overrides; the
# build folder then remembers the value.
macro(pnm_setting name type default doc)
  set(${name} "${default}" CACHE ${type} "${doc}")
  if(DEFINED ENV{${name}})
    set(${name} "$ENV{${name}}" CACHE ${type} "${doc}" FORCE)
  endif()
endmacro()
pnm_setting(PNM_KOKKOS_FROM_SOURCE BOOL OFF "Build Kokkos from its release source even where one is installed")
pnm_setting(PNM_KOKKOS_SOURCE PATH "" "Kokkos release archive or source tree to build from instead of downloading")

include(SystemKokkos)

# The release archive, downloaded once into the build tree. One try with a clear message:
# FetchContent's own download retries for a minute and a half and then names no remedy.
function(pnm_download_kokkos archive)
  if(EXISTS "${archive}")
    file(SHA256 "${archive}" _sha)
    if(_sha STREQUAL PNM_KOKKOS_SHA256)
      return()
    endif()
  endif()
  message(STATUS "Kokkos: downloading ${PNM_KOKKOS_URL}")
  file(DOWNLOAD "${PNM_KOKKOS_URL}" "${archive}.part" STATUS _status
       TLS_VERIFY ON INACTIVITY_TIMEOUT 60)  # fail, not hang, where the network drops silently
  list(GET _status 0 _code)
  list(GET _status 1 _why)
  if(_code EQUAL 0)
    file(SHA256 "${archive}.part" _sha)
    if(NOT _sha STREQUAL PNM_KOKKOS_SHA256)
      set(_why "its SHA-256 is ${_sha}, not ${PNM_KOKKOS_SHA256}")
      set(_code -1)
    endif()
  endif()
  if(NOT _code EQUAL 0)
    file(REMOVE "${archive}.part")
    message(FATAL_ERROR "Kokkos: could not download ${PNM_KOKKOS_URL}: ${_why}.\n"
      "Fetch that file another way and set PNM_KOKKOS_SOURCE to its path (or to an unpacked "
      "Kokkos source tree), as an environment variable or a CMake variable.")
  endif()
  file(RENAME "${archive}.part" "${archive}")
endfunction()

function(pnm_kokkos_from_source)
  include(FetchContent)
  set(_source "${PNM_KOKKOS_SOURCE}")
  if(_source STREQUAL "")
    set(_source "${CMAKE_BINARY_DIR}/_deps/kokkos-${PNM_KOKKOS_RELEASE}.tar.gz")
    pnm_download_kokkos("${_source}")
  endif()
  get_filename_component(_source "${_source}" ABSOLUTE)
  if(IS_DIRECTORY "${_source}")
    # FetchContent's own override: take the tree as it is, unpack nothing.
    set(FETCHCONTENT_SOURCE_DIR_KOKKOS "${_source}")
  elseif(NOT EXISTS "${_source}")
    message(FATAL_ERROR "PNM_KOKKOS_SOURCE is ${_source}: no such archive or folder")
  endif()
  message(STATUS "Kokkos: building it from ${_source} (static, OpenMP backend)")

  # Kokkos's own options. Its backend switches must be cache entries: Kokkos declares them
  # under old policy settings, which drop a plain variable of the same name.
  set(Kokkos_ENABLE_OPENMP ON CACHE BOOL "Kokkos OpenMP backend" FORCE)
  set(Kokkos_ENABLE_SERIAL OFF CACHE BOOL "Kokkos Serial backend: unused, the kernels run on OpenMP" FORCE)
  set(BUILD_SHARED_LIBS OFF)  # linked into the module: no Kokkos library to install
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)  # static code inside a shared module
  FetchContent_Declare(kokkos URL "${_source}" URL_HASH SHA256=${PNM_KOKKOS_SHA256})
  FetchContent_MakeAvailable(kokkos)
  # Kokkos lives inside the module: its symbols stay private there, so a Kokkos library
  # elsewhere in the process cannot take their place.
  target_link_options(kokkos INTERFACE "LINKER:--exclude-libs,ALL")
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

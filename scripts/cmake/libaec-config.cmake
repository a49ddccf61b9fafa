# CMake package file for the system's libaec (libsz and libaec), for building
# HDF5 releases whose CMake finds the SZIP filter's library only through such
# a file (1.14), where the system ships none (Debian 12's libaec-dev).  It
# describes what is installed and defines the targets those releases link.
find_path(SZIP_INCLUDE_DIR szlib.h)
find_library(libaec_SZ_LIBRARY NAMES sz)
find_library(libaec_AEC_LIBRARY NAMES aec)
if(NOT SZIP_INCLUDE_DIR OR NOT libaec_SZ_LIBRARY OR NOT libaec_AEC_LIBRARY)
  set(libaec_FOUND FALSE)
  set(libaec_NOT_FOUND_MESSAGE "libsz, libaec or szlib.h not found (Debian: libaec-dev)")
  return()
endif()
set(libaec_FOUND TRUE)
set(SZIP_FOUND TRUE)
set(SZIP_LIBRARIES ${libaec_SZ_LIBRARY} ${libaec_AEC_LIBRARY})
set(SZIP_INCLUDE_DIRS ${SZIP_INCLUDE_DIR})
if(NOT TARGET libaec::aec)
  add_library(libaec::aec UNKNOWN IMPORTED)
  set_target_properties(libaec::aec PROPERTIES
    IMPORTED_LOCATION ${libaec_AEC_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${SZIP_INCLUDE_DIR})
endif()
if(NOT TARGET libaec::sz)
  add_library(libaec::sz UNKNOWN IMPORTED)
  set_target_properties(libaec::sz PROPERTIES
    IMPORTED_LOCATION ${libaec_SZ_LIBRARY} INTERFACE_INCLUDE_DIRECTORIES ${SZIP_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES libaec::aec)
endif()

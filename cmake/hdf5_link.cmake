# fts_hdf5_static_links(<var>): set <var> to ON when a program links the HDF5
# library statically here (the project in hdf5_static_probe/ configures and
# builds), OFF otherwise.  The answer is kept in the cache for the HDF5 search
# settings it was found with, so that only the first configure pays for it;
# its output is left in hdf5_static_probe.log in the build tree.
function(fts_hdf5_static_links var)
  set(key "${HDF5_ROOT}|$ENV{HDF5_ROOT}|${CMAKE_PREFIX_PATH}|${CMAKE_C_COMPILER}")
  if(NOT DEFINED FTS_HDF5_STATIC_PROBED OR NOT FTS_HDF5_STATIC_PROBED STREQUAL key)
    set(flags
      "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
      "-DCMAKE_C_FLAGS=${CMAKE_C_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}")
    if(DEFINED HDF5_ROOT)
      list(APPEND flags "-DHDF5_ROOT=${HDF5_ROOT}")
    endif()
    if(CMAKE_PREFIX_PATH)
      string(REPLACE ";" "\\;" prefix_path "${CMAKE_PREFIX_PATH}")
      list(APPEND flags "-DCMAKE_PREFIX_PATH=${prefix_path}")
    endif()
    set(dir ${CMAKE_BINARY_DIR}/hdf5_static_probe)
    file(REMOVE_RECURSE ${dir})
    try_compile(probe_ok ${dir} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/hdf5_static_probe
      fts_hdf5_static_probe CMAKE_FLAGS ${flags} OUTPUT_VARIABLE output)
    file(WRITE ${CMAKE_BINARY_DIR}/hdf5_static_probe.log "${output}")
    if(probe_ok)
      set(result ON)
    else()
      set(result OFF)
    endif()
    set(FTS_HDF5_STATIC_LINKS ${result} CACHE INTERNAL "")
    set(FTS_HDF5_STATIC_PROBED "${key}" CACHE INTERNAL "")
  endif()
  set(${var} ${FTS_HDF5_STATIC_LINKS} PARENT_SCOPE)
endfunction()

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
    # A project of its own rather than try_compile: an error while the probe
    # is configured (not only while it is built) must count as "does not
    # link", not stop this configure.
    set(dir ${CMAKE_BINARY_DIR}/hdf5_static_probe)
    file(REMOVE_RECURSE ${dir})
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/hdf5_static_probe -B ${dir}
              -G ${CMAKE_GENERATOR} ${flags} "-DCMAKE_PREFIX_PATH=${CMAKE_PREFIX_PATH}"
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(status EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir}
        RESULT_VARIABLE status OUTPUT_VARIABLE build_output ERROR_VARIABLE build_output)
      string(APPEND output "${build_output}")
    endif()
    file(WRITE ${CMAKE_BINARY_DIR}/hdf5_static_probe.log "${output}")
    if(status EQUAL 0)
      set(result ON)
    else()
      set(result OFF)
    endif()
    set(FTS_HDF5_STATIC_LINKS ${result} CACHE INTERNAL "")
    set(FTS_HDF5_STATIC_PROBED "${key}" CACHE INTERNAL "")
  endif()
  set(${var} ${FTS_HDF5_STATIC_LINKS} PARENT_SCOPE)
endfunction()

# Run by cpack after the NuGet package is made: the package written again,
# each entry named without the "./" that nuget 2.8 puts before it.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.nupkg$")
    continue()
  endif()
  set(unpacked ${package}.entries)
  file(REMOVE_RECURSE ${unpacked})
  file(ARCHIVE_EXTRACT INPUT ${package} DESTINATION ${unpacked})
  file(GLOB_RECURSE entries RELATIVE ${unpacked} ${unpacked}/*)
  list(SORT entries)
  file(REMOVE ${package})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${package} --format=zip -- ${entries}
                  WORKING_DIRECTORY ${unpacked} RESULT_VARIABLE failed)
  file(REMOVE_RECURSE ${unpacked})
  if(failed)
    message(FATAL_ERROR "${package}: could not be written again (${failed})")
  endif()
endforeach()

# The build's side of obsnip: kit units (objects and libraries) trimmed into
# the build tree, one custom command per file, and linked into targets.
#
#   obsnip_trim(<out_var> [OUTPUT_DIRECTORY <dir>] <unit>...)
#   obsnip_target_units(<target> [PRIVATE|PUBLIC|INTERFACE]
#                       [OUTPUT_DIRECTORY <dir>] <unit>...)
#
# See the README's "In a build" section.

# Where a unit's trimmed copy goes: under the output folder, at the unit's
# path below the current source folder, below the current build folder (in
# _build/) or, for a unit elsewhere, in a folder named after the hash of its
# own. So two units of one name in two folders get two outputs, and an output
# is never its own input.
function(_obsnip_output_path unit output_dir out_var)
  cmake_path(GET unit FILENAME name)
  cmake_path(GET unit PARENT_PATH parent)
  cmake_path(IS_PREFIX CMAKE_CURRENT_BINARY_DIR "${unit}" NORMALIZE in_build)
  cmake_path(IS_PREFIX CMAKE_CURRENT_SOURCE_DIR "${unit}" NORMALIZE in_source)
  if(in_build)
    cmake_path(RELATIVE_PATH unit BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
               OUTPUT_VARIABLE relative)
    set(relative "_build/${relative}")
  elseif(in_source)
    cmake_path(RELATIVE_PATH unit BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
               OUTPUT_VARIABLE relative)
  else()
    string(MD5 folder "${parent}")
    string(SUBSTRING "${folder}" 0 12 folder)
    set(relative "_other/${folder}/${name}")
  endif()
  set(${out_var} "${output_dir}/${relative}" PARENT_SCOPE)
endfunction()

function(obsnip_trim out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "OUTPUT_DIRECTORY" "")
  if(NOT arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "obsnip_trim: no units given")
  endif()
  if(NOT TARGET obsnip::obsnip)
    message(FATAL_ERROR "obsnip_trim: obsnip::obsnip is missing; call find_package(obsnip) first")
  endif()
  set(output_dir "${CMAKE_CURRENT_BINARY_DIR}/obsnip")
  if(arg_OUTPUT_DIRECTORY)
    cmake_path(ABSOLUTE_PATH arg_OUTPUT_DIRECTORY BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
               NORMALIZE OUTPUT_VARIABLE output_dir)
  endif()
  # Ninja's restat (which CMake sets on every custom command) sees that obsnip
  # -o left a result that came out the same untouched, and links nothing
  # again. Make has no restat: there the output is touched, so that it is
  # newer than its unit and the next build does no work.
  set(touch "")
  if(NOT CMAKE_GENERATOR MATCHES "Ninja")
    set(touch COMMAND "${CMAKE_COMMAND}" -E touch)
  endif()

  set(outputs "")
  foreach(unit IN LISTS arg_UNPARSED_ARGUMENTS)
    cmake_path(ABSOLUTE_PATH unit BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE
               OUTPUT_VARIABLE input)
    _obsnip_output_path("${input}" "${output_dir}" output)
    # One command per output in a folder: a unit given again (to another
    # target, say) shares the first one's.
    get_property(made DIRECTORY PROPERTY "_obsnip_input:${output}")
    if(made)
      if(NOT made STREQUAL input)
        message(FATAL_ERROR "obsnip_trim: ${input} and ${made} would both be trimmed to ${output}")
      endif()
    else()
      set_property(DIRECTORY PROPERTY "_obsnip_input:${output}" "${input}")
      # Named in the build's log from the folder it is in, source or build.
      set(base "${CMAKE_CURRENT_SOURCE_DIR}")
      cmake_path(IS_PREFIX CMAKE_CURRENT_BINARY_DIR "${input}" NORMALIZE in_build)
      if(in_build)
        set(base "${CMAKE_CURRENT_BINARY_DIR}")
      endif()
      cmake_path(RELATIVE_PATH input BASE_DIRECTORY "${base}" OUTPUT_VARIABLE shown)
      cmake_path(GET output PARENT_PATH output_parent)
      file(MAKE_DIRECTORY "${output_parent}")
      set(touch_output "")
      if(touch)
        set(touch_output ${touch} "${output}")
      endif()
      add_custom_command(OUTPUT "${output}"
        COMMAND "$<TARGET_FILE:obsnip::obsnip>" -o "${output}" "${input}"
        ${touch_output}
        DEPENDS "${input}" obsnip::obsnip
        COMMENT "Trimming ${shown}"
        VERBATIM)
    endif()
    set_source_files_properties("${output}" PROPERTIES GENERATED TRUE)
    list(APPEND outputs "${output}")
  endforeach()
  set(${out_var} "${outputs}" PARENT_SCOPE)
endfunction()

function(obsnip_target_units target)
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "obsnip_target_units: ${target} is not a target")
  endif()
  set(scope PRIVATE)
  set(args "${ARGN}")
  if(args)
    list(GET args 0 first)
    if(first MATCHES "^(PRIVATE|PUBLIC|INTERFACE)$")
      set(scope "${first}")
      list(REMOVE_AT args 0)
    endif()
  endif()
  cmake_parse_arguments(arg "" "OUTPUT_DIRECTORY" "" ${args})
  get_target_property(type "${target}" TYPE)
  get_target_property(target_dir "${target}" SOURCE_DIR)
  if(NOT target_dir STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "obsnip_target_units: call it in the folder that creates ${target} "
                        "(${target_dir})")
  endif()
  if(type STREQUAL "INTERFACE_LIBRARY" AND NOT scope STREQUAL "INTERFACE")
    message(FATAL_ERROR "obsnip_target_units: ${target} is an interface library: use INTERFACE")
  endif()
  set(objects "")
  set(libraries "")
  foreach(unit IN LISTS arg_UNPARSED_ARGUMENTS)
    cmake_path(GET unit EXTENSION LAST_ONLY extension)
    string(TOLOWER "${extension}" extension)
    if(extension MATCHES "^\\.(obj|o)$")
      list(APPEND objects "${unit}")
    elseif(extension MATCHES "^\\.(lib|a)$")
      list(APPEND libraries "${unit}")
    else()
      message(FATAL_ERROR
              "obsnip_target_units: ${unit} is neither an object (.obj, .o) nor a library (.lib, .a)")
    endif()
  endforeach()
  set(output_dir "")
  if(arg_OUTPUT_DIRECTORY)
    set(output_dir OUTPUT_DIRECTORY "${arg_OUTPUT_DIRECTORY}")
  endif()
  set(trimmed_objects "")
  set(trimmed_libraries "")
  if(objects)
    obsnip_trim(trimmed_objects ${output_dir} ${objects})
  endif()
  if(libraries)
    obsnip_trim(trimmed_libraries ${output_dir} ${libraries})
  endif()

  # The target's own sources carry the commands, so its build makes them.
  # Objects: linked into the target (PRIVATE, PUBLIC), or only into what links
  # it (INTERFACE). Libraries: linked with the scope given.
  if(trimmed_objects)
    if(scope STREQUAL "INTERFACE")
      set_source_files_properties(${trimmed_objects} PROPERTIES HEADER_FILE_ONLY TRUE)
      target_link_libraries("${target}" INTERFACE ${trimmed_objects})
    else()
      set_source_files_properties(${trimmed_objects} PROPERTIES EXTERNAL_OBJECT TRUE)
    endif()
    target_sources("${target}" PRIVATE ${trimmed_objects})
  endif()
  if(trimmed_libraries)
    set_source_files_properties(${trimmed_libraries} PROPERTIES HEADER_FILE_ONLY TRUE)
    target_sources("${target}" PRIVATE ${trimmed_libraries})
    target_link_libraries("${target}" ${scope} ${trimmed_libraries})
  endif()
endfunction()

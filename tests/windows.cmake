# The tests of the Windows build, run under wine: the tests of the records,
# the passes and the writer, and obsnip.exe as a Windows user runs it.
# GoogleTest comes from Debian's googletest source package.
set(OBSNIP_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${OBSNIP_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# Its sources are not held to this project's warnings.
target_compile_options(gtest PRIVATE -w)
target_compile_options(gtest_main PRIVATE -w)
include(GoogleTest)

# Paths of this build as the Windows programs see them under wine: the
# Unix root is drive Z:.
function(windows_path out path)
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

add_executable(hold_file windows/hold_file.cpp)

add_executable(obsnip_tests
  coff_builder.cpp
  archive_builder.cpp
  one_buffer_writer.cpp
  run_binary.cpp
  process_windows.cpp
  test_records.cpp
  test_checksum.cpp
  test_validation.cpp
  test_catalogue.cpp
  test_writer.cpp
  test_named_removed.cpp
  test_prune.cpp
  test_module_cut.cpp
  test_parallel.cpp
  test_response_file.cpp
  test_error_words.cpp
  windows/test_windows_tool.cpp)
target_include_directories(obsnip_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(obsnip_tests PRIVATE obsnip_core obsnip_generate GTest::gtest GTest::gtest_main)
target_compile_options(obsnip_tests PRIVATE -Wno-missing-field-initializers -Wno-shadow)
add_dependencies(obsnip_tests obsnip hold_file)
windows_path(binary "$<TARGET_FILE:obsnip>")
windows_path(holder "$<TARGET_FILE:hold_file>")
if(TARGET example_object)
  add_dependencies(obsnip_tests example_object)
  windows_path(example "${CMAKE_BINARY_DIR}/example.obj")
else()
  windows_path(example "${CMAKE_SOURCE_DIR}/tests/corpus/llvm-mc-example.obj")
endif()
target_compile_definitions(obsnip_tests PRIVATE OBSNIP_BINARY="${binary}" OBSNIP_HOLD_FILE="${holder}"
                                                OBSNIP_EXAMPLE_OBJECT="${example}")
gtest_discover_tests(obsnip_tests DISCOVERY_TIMEOUT 120)

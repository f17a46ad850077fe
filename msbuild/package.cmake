# The Windows package's extras, included by the top CMakeLists.txt: the man
# page as text (obsnip.txt), the MSBuild files in the layout of a native NuGet
# package (build/native/), and that package itself (cpack -G NuGet).
find_program(OBSNIP_GROFF groff)
find_program(OBSNIP_COL col)
if(OBSNIP_GROFF AND OBSNIP_COL)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/obsnip.txt
    COMMAND ${CMAKE_COMMAND} -DGROFF=${OBSNIP_GROFF} -DCOL=${OBSNIP_COL}
            -DIN=${CMAKE_CURRENT_SOURCE_DIR}/man/obsnip.1 -DOUT=${CMAKE_CURRENT_BINARY_DIR}/obsnip.txt
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/man-text.cmake
    DEPENDS man/obsnip.1 cmake/man-text.cmake)
  add_custom_target(man_text ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/obsnip.txt)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/obsnip.txt DESTINATION .)
else()
  message(WARNING "groff or col not found: the package will not hold obsnip.txt")
endif()
install(FILES msbuild/build/native/obsnip.props msbuild/build/native/obsnip.targets
        DESTINATION build/native)

set(CPACK_NUGET_PACKAGE_NAME obsnip)
set(CPACK_NUGET_PACKAGE_AUTHORS "obsnip maintainers")
set(CPACK_NUGET_PACKAGE_DESCRIPTION
    "obsnip.exe and MSBuild targets that trim the module code out of kit units (ObsnipUnit items) before the link")
set(CPACK_NUGET_PACKAGE_TAGS "native coff")
# How cpack -G NuGet is made to work with Debian's nuget: see there.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack-options.cmake)

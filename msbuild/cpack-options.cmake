# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL "NuGet")
  # CPack's .nuspec for one package lists no files and counts on nuget to take
  # those of its folder; Debian's nuget (2.8, on mono) packs nothing then.
  # The .nuspec of all components in one package lists them.
  set(CPACK_NUGET_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  # That .nuspec places them at ".", which nuget 2.8 writes as "./NAME"; the
  # package is written again with plain names, as later nugets write them.
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/nupkg-names.cmake)
endif()
